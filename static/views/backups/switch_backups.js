// Quelmo dashboard: the Backups tab of the switch view, and the comparison of two backups.
//
// Backup now and restore over SSH (POST /api/switch/<ip>/backup and /restore) with the switch's
// own dialogue shown in a console panel (the server masks the passwords in it), the login stored
// for the daily 19:00 run (GET/POST /api/switch/<ip>/ssh_creds; passwords are never shown back),
// the switch's backups (GET /api/switch/<ip>/backup_status) and a side-by-side view of its two
// latest backups (GET /api/switch/<ip>/diff).
//
// By role: a viewer sees the list of backups by name and date; an operator also backs up, reads
// backups and diffs (with their secrets replaced by the server) and sees the stored login's
// state; restoring, storing the login and forgetting a host key are for administrators, who
// may also ask for the text with its secrets ("Show secrets": ?raw=1).

import { allowWhen, canOperate, isAdmin } from '../../access.js';
import { api, confirmAction, downloadFile, el, errorParagraph, notify, showMessage } from '../../ui.js';

/** The address of a backup's text; with `raw`, its secrets left in (administrators only). */
export function backupDownloadPath(filename, raw) {
  return `/api/backup/${encodeURIComponent(filename)}/download${raw ? '?raw=1' : ''}`;
}

/**
 * The "Show secrets" switch of administrators: a checkbox whose state `onChange(checked)`
 * receives. Others get null (the server masks the secrets of every text it gives them).
 */
export function showSecretsToggle(id, onChange) {
  if (!isAdmin()) return null;
  const box = el('input', { type: 'checkbox', id, on: { change: () => onChange(box.checked) } });
  return el(
    'label',
    {
      class: 'label-inline',
      title: 'Backups and diffs normally show passwords and keys as <removed>.',
    },
    box,
    'Show secrets',
  );
}

/**
 * A field of an SSH login form: { input, label } (the label holds the input, beside it when
 * `inline`, above it otherwise).
 */
export function loginField(label, name, type = 'text', autocomplete = 'off', { inline = true } = {}) {
  const input = el('input', { name, type, autocomplete, spellcheck: false });
  return { input, label: el('label', { class: inline ? 'label-inline' : null }, label, input) };
}

/**
 * Tells in `status` how a restore answered ({success, filename, error, hint}) for switch `ip`.
 * Returns whether it failed on the switch's host key (an administrator may forget it then).
 */
export function showRestoreOutcome(status, done, ip) {
  if (done.success) showMessage(status, 'success', `${done.filename} loaded into ${ip}.`);
  // Without a hint SSH itself failed: the switch was never told to copy.
  else if (!done.hint) showMessage(status, 'error', `Restore failed: ${done.error || 'the SSH session did not start.'}`);
  else showMessage(status, 'error', `The switch did not report the copy as done${done.error ? `: ${done.error}` : '.'} ${done.hint}`);
  return !done.success && /host key/i.test(done.error || '');
}

/**
 * A comparison of two configurations as the server classes it: the side-by-side table, or a
 * note when the server found no difference or could not compare. `id` names the table and
 * `sameId` the note of equal texts.
 */
export function diffView(diff, { id = 'diff-table', sameId = 'diff-same' } = {}) {
  if (diff.error) return el('p', { class: 'muted', text: diff.error });
  if (!diff.lines.length) return el('p', { class: 'muted', id: sameId, text: `${diff.from} and ${diff.to} are the same.` });
  return diffTable(diff, id);
}

/**
 * Two configurations side by side: removed lines on the left in red, added ones on the right
 * in green, unchanged context on both sides, hunks separated by their header.
 */
function diffTable(diff, id) {
  const rows = [];
  let removed = [];
  const flush = () => {
    for (const text of removed) rows.push(['remove', text, '', '']);
    removed = [];
  };
  for (const line of diff.lines.slice(2)) {
    const text = line.text.slice(1).replace(/\n$/, '');
    if (line.type === 'remove') {
      removed.push(text);
    } else if (line.type === 'add') {
      if (removed.length) rows.push(['change', removed.shift(), 'add', text]);
      else rows.push(['', '', 'add', text]);
    } else {
      flush();
      if (line.type === 'hunk') rows.push(['hunk', line.text]);
      else rows.push(['ctx', text, 'ctx', text]);
    }
  }
  flush();
  return el(
    'div',
    { class: 'table-wrap' },
    el(
      'table',
      { class: 'diff-table', id },
      el('thead', {}, el('tr', {}, el('th', { text: diff.from }), el('th', { text: diff.to }))),
      el(
        'tbody',
        {},
        rows.map((row) => {
          if (row[0] === 'hunk') return el('tr', { class: 'diff-hunk' }, el('td', { attrs: { colspan: '2' }, text: row[1] }));
          const left = row[0] === 'change' ? 'remove' : row[0];
          return el(
            'tr',
            {},
            el('td', { class: `diff-${left || 'none'}`, text: row[1] }),
            el('td', { class: `diff-${row[2] || 'none'}`, text: row[3] }),
          );
        }),
      ),
    ),
  );
}

export async function renderBackupTab(container, ip) {
  if (!canOperate()) return renderBackupList(container, ip);
  const path = `/api/switch/${encodeURIComponent(ip)}`;
  let raw = false;
  const username = loginField('User', 'username', 'text', 'username');
  const password = loginField('Password', 'password', 'password', 'current-password');
  const enable = loginField('Enable secret', 'enable_password', 'password', 'off');
  const backupButton = el('button', { type: 'submit', class: 'button button-primary', text: 'Back up now' });
  const restoreButton = allowWhen(
    el('button', { type: 'button', class: 'button button-danger', text: 'Restore…' }),
    isAdmin(),
  );
  const restoreChoice = allowWhen(
    el('select', { id: 'restore-file', attrs: { 'aria-label': 'Backup to restore' } }),
    isAdmin(),
  );
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const consolePanel = el('pre', { class: 'console', id: 'ssh-console', hidden: true });
  const form = el(
    'form',
    { class: 'toolbar backup-form', id: 'backup-form' },
    username.label,
    password.label,
    enable.label,
    backupButton,
    el('span', { class: 'toolbar-group' }, restoreChoice, restoreButton),
  );
  const list = el('div', { id: 'switch-backups' });
  const credsState = el('p', { class: 'muted', id: 'creds-state' });
  const credsUser = loginField('User', 'username', 'text', 'off');
  const credsPassword = loginField('Password', 'password', 'password', 'new-password');
  const credsEnable = loginField('Enable secret', 'enable', 'password', 'off');
  const credsForm = el(
    'form',
    { class: 'toolbar backup-form', id: 'creds-form' },
    credsUser.label,
    credsPassword.label,
    credsEnable.label,
    allowWhen(el('button', { type: 'submit', class: 'button', text: 'Save for the daily run' }), isAdmin()),
  );
  if (!isAdmin()) {
    for (const field of [credsUser, credsPassword, credsEnable]) allowWhen(field.input, false);
  }
  const diffArea = el('div', { id: 'diff-area' });
  const compare = el('button', {
    type: 'button',
    class: 'button',
    id: 'compare-latest',
    text: 'Compare the two latest',
    disabled: true,
  });
  let diffShown = false;
  const secrets = showSecretsToggle('show-secrets', (checked) => {
    raw = checked;
    if (diffShown) showDiff();
  });

  container.replaceChildren(
    el('h2', { text: 'Backup and restore' }),
    el('p', { class: 'muted', text: 'Quelmo logs in over SSH and has the switch copy its running configuration to Quelmo\'s TFTP server, or load a stored one. The login is used once and not kept.' }),
    form,
    status,
    consolePanel,
    el('h2', { text: 'Backups of this switch' }),
    list,
    el('div', { class: 'toolbar' }, compare, secrets),
    diffArea,
    el('h2', { text: 'Daily backup at 19:00' }),
    credsState,
    credsForm,
  );

  // A changed host key: an administrator who knows the switch was replaced can forget the old one.
  function offerToForgetKey() {
    if (container.querySelector('#forget-host-key')) return;
    const forget = allowWhen(
      el('button', { type: 'button', class: 'button button-small', id: 'forget-host-key', text: 'Forget the recorded host key' }),
      isAdmin(),
    );
    forget.addEventListener('click', () =>
      confirmAction({
        title: 'Forget host key',
        text: `Forget the SSH host key recorded for ${ip}? Do this only when you know the switch was replaced or its key regenerated; the next connection records the key it presents.`,
        submitLabel: 'Forget',
        action: async () => {
          await api(`/api/ssh_known_hosts/${encodeURIComponent(ip)}`, { method: 'DELETE' });
          forget.remove();
          notify('success', `Host key of ${ip} forgotten.`);
        },
      }),
    );
    status.after(forget);
  }

  function showConsole(answer) {
    consolePanel.hidden = !answer.output;
    consolePanel.textContent = answer.output || '';
  }

  async function loadBackups() {
    const state = await api(`${path}/backup_status`);
    restoreChoice.replaceChildren(
      el('option', { value: '', text: 'Latest backup' }),
      // The time alone keeps the form on one line; the file's name is in the tooltip.
      ...state.backups.map((b) => el('option', { value: b.filename, text: b.timestamp, title: b.filename })),
    );
    restoreButton.disabled = !isAdmin() || state.backups.length === 0;
    const comparable = state.backups.length >= 2;
    compare.disabled = !comparable;
    compare.title = comparable
      ? 'Show what changed between the two latest backups of this switch.'
      : `Needs two backups of this switch; ${state.backups.length === 0 ? 'there is none yet' : 'there is only one'}.`;
    list.replaceChildren(backupList(state.backups, (b) => downloadFile(backupDownloadPath(b.filename, raw), b.filename)));
  }

  async function loadCreds() {
    const creds = await api(`${path}/ssh_creds`);
    credsState.textContent = creds.has_creds
      ? `A login is stored for the daily run (user ${creds.username || '(empty)'}).${isAdmin() ? ' Save again to replace it.' : ''}`
      : 'No login stored: the daily run skips this switch.';
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    backupButton.disabled = true;
    showMessage(status, 'info', 'Backing up: logging in and copying the running configuration…');
    status.classList.add('busy-line', 'busy');
    try {
      const answer = await api(`${path}/backup`, {
        method: 'POST',
        body: { username: username.input.value, password: password.input.value, enable_password: enable.input.value },
      });
      showConsole(answer);
      showMessage(status, 'success', `Backup stored: ${answer.filename} (${answer.size} bytes).`);
      await loadBackups();
    } catch (err) {
      showConsole(err.body ?? {});
      const hint = err.body?.hint ? ` ${err.body.hint}` : '';
      showMessage(status, 'error', `${err.message}${hint}`);
      if (/host key/i.test(err.message)) offerToForgetKey();
    } finally {
      status.classList.remove('busy');
      backupButton.disabled = false;
    }
  });

  restoreButton.addEventListener('click', async () => {
    const file = restoreChoice.value || restoreChoice.options[1]?.value;
    const done = await confirmAction({
      title: 'Restore configuration',
      text: `Load ${file} into the running configuration of ${ip}? The switch merges it into the configuration it runs now.`,
      submitLabel: 'Restore',
      action: async () => {
        const answer = await api(`${path}/restore`, {
          method: 'POST',
          body: {
            username: username.input.value,
            password: password.input.value,
            enable_password: enable.input.value,
            filename: restoreChoice.value,
          },
        });
        showConsole(answer);
        return answer;
      },
    });
    if (done && showRestoreOutcome(status, done, ip)) offerToForgetKey();
  });

  credsForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await api(`${path}/ssh_creds`, {
        method: 'POST',
        body: { username: credsUser.input.value, password: credsPassword.input.value, enable: credsEnable.input.value },
      });
      credsForm.reset();
      notify('success', 'Login stored for the daily backup.');
      await loadCreds();
    } catch (err) {
      notify('error', err.message);
    }
  });

  async function showDiff() {
    diffShown = true;
    try {
      diffArea.replaceChildren(diffView(await api(`${path}/diff${raw ? '?raw=1' : ''}`)));
    } catch (err) {
      diffArea.replaceChildren(errorParagraph(err.message));
    }
  }

  compare.addEventListener('click', showDiff);

  await Promise.all([loadBackups(), loadCreds()]);
}

/**
 * The backups of a switch, newest first as the server lists them; with `download(backup)`, each
 * has a Download button that calls it.
 */
function backupList(backups, download) {
  if (!backups.length) return el('p', { class: 'muted', id: 'switch-backups-empty', text: 'No backups of this switch yet.' });
  return el(
    'ul',
    { class: 'saved-links' },
    backups.map((b) =>
      el(
        'li',
        { class: 'saved-link' },
        el('span', { class: 'backup-entry' }, `${b.timestamp} · ${b.size} bytes · `, el('span', { class: 'cell-mono', text: b.filename })),
        download
          ? el('button', {
              type: 'button',
              class: 'button button-small',
              text: 'Download',
              on: { click: () => download(b).catch((err) => notify('error', err.message)) },
            })
          : null,
      ),
    ),
  );
}

/** A viewer's tab: the switch's backups by name and date. */
async function renderBackupList(container, ip) {
  const state = await api(`/api/switch/${encodeURIComponent(ip)}/backup_status`);
  container.replaceChildren(
    el('h2', { text: 'Backups of this switch' }),
    el('p', { class: 'muted', text: 'Reading, taking and restoring backups is for operators and administrators.' }),
    el('div', { id: 'switch-backups' }, backupList(state.backups, null)),
  );
}
