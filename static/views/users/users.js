// Quelmo dashboard: the Users area (administrators) and the password dialog it shares with the
// account menu.
//
// Lists the accounts from GET /api/users with their roles, adds one, changes a role
// (POST /api/users/<name>/role), sets a password, removes one.

import { ROLES, allowWhen, roleBadgeClass, roleLabel } from '../../access.js';
import { api, el, formatTime, openDialog, showMessage } from '../../ui.js';

/**
 * Asks for a new password for `username` (typed twice) and sends it to the server. With `own`
 * (the signed-in account's own password) the current password is asked for too: the server
 * changes one's own password only with it, and counts wrong ones as failed logins.
 * Resolves true when the server accepted it, null when cancelled.
 */
export function changePasswordDialog(username, title, { own = false } = {}) {
  const passwordInput = (name, autocomplete = 'new-password') =>
    el('input', { type: 'password', name, required: true, autocomplete });
  return openDialog({
    title,
    submitLabel: 'Set password',
    body: [
      own ? el('label', {}, 'Current password', passwordInput('current_password', 'current-password')) : null,
      el('p', {
        class: 'muted',
        text: 'At least 8 characters, with upper-case and lower-case letters and a number.',
      }),
      el('label', {}, 'New password', passwordInput('password')),
      el('label', {}, 'Repeat the new password', passwordInput('repeat')),
    ],
    onSubmit: async (data) => {
      if (data.get('password') !== data.get('repeat')) throw new Error('The two passwords differ.');
      const body = { password: data.get('password') };
      if (own) body.current_password = data.get('current_password');
      await api(`/api/users/${encodeURIComponent(username)}/password`, { method: 'POST', body });
    },
  });
}

export const usersView = { minRole: 'admin', render: renderUsers };

/** A select of the roles showing `selected`, to which a form reset returns. */
function roleSelect(props, selected) {
  return el(
    'select',
    props,
    ROLES.map((role) =>
      el('option', { value: role.value, text: role.label, defaultSelected: role.value === selected }),
    ),
  );
}

const USER_COLUMNS = ['Username', 'Role', 'Created', 'Last login', ''];

async function renderUsers(panel, context) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const rows = el('tbody');
  const table = el(
    'table',
    { class: 'table', id: 'users-table' },
    el('thead', {}, el('tr', {}, USER_COLUMNS.map((h) => el('th', { text: h })))),
    rows,
  );

  const nameInput = el('input', {
    name: 'username',
    required: true,
    autocomplete: 'off',
    spellcheck: false,
  });
  const passwordInput = el('input', {
    type: 'password',
    name: 'password',
    required: true,
    autocomplete: 'new-password',
  });
  // Operator is what most new accounts need.
  const newRole = roleSelect({ name: 'role' }, 'user');
  const addButton = el('button', {
    type: 'submit',
    class: 'button button-primary',
    text: 'Add user',
  });
  const addForm = el(
    'form',
    { class: 'form-inline', id: 'add-user-form' },
    el('label', {}, 'Username', nameInput),
    el('label', {}, 'Password', passwordInput),
    el('label', {}, 'Role', newRole),
    addButton,
  );

  panel.append(
    el('h1', { text: 'Users' }),
    status,
    el(
      'div',
      { class: 'card' },
      el('h2', { text: 'Accounts' }),
      el('div', { class: 'table-wrap' }, table),
    ),
    el('div', { class: 'card' }, el('h2', { text: 'Add a user' }), addForm),
  );

  async function reload() {
    const users = await api('/api/users');
    rows.replaceChildren(...users.map(userRow));
  }

  function userRow(user) {
    const own = user.username === context.user.username;
    const changeRole = el('button', {
      type: 'button',
      class: 'button button-small',
      text: 'Change role',
      on: { click: () => onChangeRole(user) },
    });
    // An administrator who lowered their own role would lose this page at once.
    allowWhen(changeRole, !own, 'Another administrator changes your role');
    const setPassword = el('button', {
      type: 'button',
      class: 'button button-small',
      text: 'Set password',
      on: { click: () => onSetPassword(user.username) },
    });
    const remove = own
      ? el('span', { class: 'muted', text: '(you)' })
      : el('button', {
          type: 'button',
          class: 'button button-small button-danger',
          text: 'Remove',
          on: { click: () => onRemove(user.username) },
        });
    return el(
      'tr',
      { dataset: { username: user.username } },
      el('td', { class: 'cell-name', text: user.username }),
      el(
        'td',
        {},
        el('span', { class: `badge ${roleBadgeClass(user.role)}`, text: roleLabel(user.role) }),
      ),
      el('td', { text: formatTime(user.created), title: user.created || '' }),
      el('td', { text: formatTime(user.last_login, 'Never'), title: user.last_login || '' }),
      el('td', { class: 'cell-actions' }, changeRole, setPassword, remove),
    );
  }

  async function onChangeRole(user) {
    const role = await openDialog({
      title: `Role of "${user.username}"`,
      submitLabel: 'Change role',
      body: [
        el('label', {}, 'Role', roleSelect({ name: 'role' }, user.role)),
        el('p', {
          class: 'muted',
          text:
            'Viewers read what the dashboard monitors; operators also poll, acknowledge, ' +
            'run the tools and take backups; administrators also manage accounts, settings, ' +
            'sites, restores and the audit log.',
        }),
      ],
      onSubmit: async (data) => {
        await api(`/api/users/${encodeURIComponent(user.username)}/role`, {
          method: 'POST',
          body: { role: data.get('role') },
        });
        return data.get('role');
      },
    });
    if (!role) return;
    showMessage(status, 'success', `"${user.username}" is now ${roleLabel(role)}.`);
    await reload().catch((err) => showMessage(status, 'error', err.message));
  }

  async function onSetPassword(username) {
    // One's own password needs the current one here too (the server asks for it).
    const own = username === context.user.username;
    if (await changePasswordDialog(username, `Set the password of "${username}"`, { own })) {
      showMessage(status, 'success', `Password of "${username}" changed.`);
    }
  }

  async function onRemove(username) {
    const removed = await openDialog({
      title: 'Remove user',
      body: [el('p', { text: `Remove the account "${username}"? This cannot be undone.` })],
      submitLabel: 'Remove',
      danger: true,
      onSubmit: () => api(`/api/users/${encodeURIComponent(username)}`, { method: 'DELETE' }),
    });
    if (!removed) return;
    showMessage(status, 'success', `User "${username}" removed.`);
    await reload().catch((err) => showMessage(status, 'error', err.message));
  }

  addForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const username = nameInput.value;
    addButton.disabled = true;
    try {
      await api('/api/users', {
        method: 'POST',
        body: { username, password: passwordInput.value, role: newRole.value },
      });
      addForm.reset();
      showMessage(status, 'success', `User "${username}" added.`);
      await reload();
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      addButton.disabled = false;
    }
  });

  try {
    await reload();
  } catch (err) {
    showMessage(status, 'error', err.message);
  }
}
