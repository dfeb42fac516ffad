// Quelmo dashboard: the entry script of index.html.
//
// Owns the page shell (navigation, current user, account menu, notices) and the registry of
// views. Each area of the dashboard is a view registered with registerView(); the shell builds
// the navigation from the registry and shows the view named in the URL hash ("#/users").
// An area without a registered view shows an empty "not available" panel.
//
// Rules every view follows:
// - All API calls go through api(). It sends the browser to the login page when the session
//   has ended (401) and throws an ApiError carrying the server's "error" text for any other
//   failure; callers show that text, they never drop it.
// - Text from users or switches is inserted as text (el() children, textContent), never as
//   HTML.

// ---------------------------------------------------------------------------------------------
// DOM helpers

/**
 * Creates an element. `props` may hold: class, text (textContent), attrs (attributes),
 * on (event listeners), dataset, and any other DOM property (type, name, value, hidden...).
 * Children are nodes or strings; strings become text nodes; null, undefined and false are
 * skipped.
 */
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'class') {
      node.className = value;
    } else if (key === 'text') {
      node.textContent = value;
    } else if (key === 'attrs') {
      for (const [name, v] of Object.entries(value)) node.setAttribute(name, v);
    } else if (key === 'on') {
      for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else {
      node[key] = value;
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

function errorParagraph(text) {
  return el('p', { class: 'message message-error', attrs: { role: 'alert' }, text });
}

function roleBadgeClass(role) {
  return role === 'admin' ? 'badge-admin' : 'badge-user';
}

/** Shows `text` in a message element with the look of `kind` ("error", "success", "info"). */
export function showMessage(target, kind, text) {
  target.className = `message message-${kind}`;
  target.textContent = text;
  target.hidden = !text;
}

/** "2024-05-01T08:00:00.123456" -> "2024-05-01 08:00:00"; empty or null -> `fallback`. */
export function formatTime(text, fallback = '—') {
  if (!text) return fallback;
  return String(text).replace('T', ' ').replace(/\.\d+$/, '');
}

// ---------------------------------------------------------------------------------------------
// API access

/** A failed API call; `message` is the server's "error" text when it sent one. */
export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

/**
 * Calls the JSON API and returns the parsed answer.
 * `body`, when given, is sent as JSON. A 401 answer means the session has ended: the browser is
 * sent to the login page and the call throws. Any other failure (network, non-2xx status)
 * throws an ApiError whose message is the server's "error" text, or a description of the
 * failure when the answer holds none.
 */
export async function api(path, { method = 'GET', body } = {}) {
  const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new ApiError(`The Quelmo server cannot be reached (${err.message}).`, 0);
  }
  const data = await readJson(response);
  if (response.status === 401) {
    window.location.assign('/login');
    throw new ApiError('Your session has ended. Please log in again.', 401, data);
  }
  if (!response.ok) {
    const message =
      data && typeof data.error === 'string'
        ? data.error
        : `Request failed: ${response.status} ${response.statusText}`.trim();
    throw new ApiError(message, response.status, data);
  }
  return data;
}

async function readJson(response) {
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Notices and dialogs

/** Shows a notice at the corner of the page. Success notes fade; errors stay until closed. */
export function notify(kind, text) {
  const role = kind === 'error' ? 'alert' : 'status';
  const notice = el(
    'div',
    { class: `notice message message-${kind}`, attrs: { role } },
    el('span', { text }),
    el('button', {
      type: 'button',
      class: 'notice-close',
      text: '×',
      attrs: { 'aria-label': 'Dismiss' },
      on: { click: () => notice.remove() },
    }),
  );
  document.getElementById('notices').append(notice);
  if (kind !== 'error') setTimeout(() => notice.remove(), 6000);
}

/**
 * Opens a modal form. `body` holds the form's fields. On submit, `onSubmit(formData)` runs; when
 * it throws, its message is shown inside the dialog, which stays open for another try. Resolves
 * with onSubmit's result (or true) once it succeeds, or with null when the dialog is cancelled.
 */
export function openDialog({ title, body = [], submitLabel = 'OK', danger = false, onSubmit }) {
  return new Promise((resolve) => {
    const message = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });
    const submit = el('button', {
      type: 'submit',
      class: danger ? 'button button-danger' : 'button button-primary',
      text: submitLabel,
    });
    const cancel = el('button', { type: 'button', class: 'button', text: 'Cancel' });
    const form = el(
      'form',
      { class: 'form-stack' },
      el('h2', { text: title }),
      body,
      message,
      el('div', { class: 'dialog-actions' }, cancel, submit),
    );
    const dialog = el('dialog', { class: 'dialog' }, form);
    let result = null;

    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(result);
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      submit.disabled = true;
      try {
        result = (await onSubmit?.(new FormData(form))) ?? true;
        dialog.close();
      } catch (err) {
        showMessage(message, 'error', err.message);
      } finally {
        submit.disabled = false;
      }
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

/**
 * Asks for a new password for `username` (typed twice) and sends it to the server.
 * Resolves true when the server accepted it, null when cancelled.
 */
function changePasswordDialog(username, title) {
  const passwordInput = (name) =>
    el('input', { type: 'password', name, required: true, autocomplete: 'new-password' });
  return openDialog({
    title,
    submitLabel: 'Set password',
    body: [
      el('p', {
        class: 'muted',
        text: 'At least 8 characters, with upper-case and lower-case letters and a number.',
      }),
      el('label', {}, 'New password', passwordInput('password')),
      el('label', {}, 'Repeat the new password', passwordInput('repeat')),
    ],
    onSubmit: async (data) => {
      if (data.get('password') !== data.get('repeat')) throw new Error('The two passwords differ.');
      await api(`/api/users/${encodeURIComponent(username)}/password`, {
        method: 'POST',
        body: { password: data.get('password') },
      });
    },
  });
}

// ---------------------------------------------------------------------------------------------
// View registry

/** The areas of the dashboard, in navigation order. */
const AREAS = [
  { id: 'switches', label: 'Switches' },
  { id: 'alerts', label: 'Alerts' },
  { id: 'tools', label: 'Tools' },
  { id: 'topology', label: 'Topology' },
  { id: 'backups', label: 'Backups' },
  { id: 'sites', label: 'Sites' },
  { id: 'settings', label: 'Settings' },
  { id: 'users', label: 'Users' },
];

/** Registered views by area id: { adminOnly, render(panel, context) }. */
const views = new Map();

/**
 * Registers the view of an area. `render(panel, context)` fills `panel` (an empty <section>)
 * and may be async; `context` is { user: {username, role}, isAdmin }. With adminOnly, the area
 * is left out of the navigation of users who are not administrators.
 * REQUIRES: `area` is one of AREAS.
 */
export function registerView(area, { adminOnly = false, render }) {
  if (!AREAS.some((a) => a.id === area)) throw new Error(`Unknown dashboard area: ${area}`);
  views.set(area, { adminOnly, render });
}

function renderNotAvailable(panel, area) {
  panel.append(
    el('h1', { text: area.label }),
    el('div', { class: 'card empty' }, el('p', { text: 'Not available in this version yet.' })),
  );
}

// ---------------------------------------------------------------------------------------------
// Users view (administrators)

registerView('users', { adminOnly: true, render: renderUsers });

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
  const roleSelect = el(
    'select',
    { name: 'role' },
    el('option', { value: 'user', text: 'user' }),
    el('option', { value: 'admin', text: 'admin' }),
  );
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
    el('label', {}, 'Role', roleSelect),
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
      el('td', {}, el('span', { class: `badge ${roleBadgeClass(user.role)}`, text: user.role })),
      el('td', { text: formatTime(user.created), title: user.created || '' }),
      el('td', { text: formatTime(user.last_login, 'Never'), title: user.last_login || '' }),
      el('td', { class: 'cell-actions' }, setPassword, remove),
    );
  }

  async function onSetPassword(username) {
    if (await changePasswordDialog(username, `Set the password of "${username}"`)) {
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
        body: { username, password: passwordInput.value, role: roleSelect.value },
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

// ---------------------------------------------------------------------------------------------
// Shell

/** The logged-in user, from /api/me: { username, role }. */
let currentUser = null;

function isAdmin() {
  return currentUser?.role === 'admin';
}

function visibleAreas() {
  return AREAS.filter((area) => !views.get(area.id)?.adminOnly || isAdmin());
}

function currentAreaId() {
  const id = window.location.hash.replace(/^#\/?/, '');
  return visibleAreas().some((a) => a.id === id) ? id : visibleAreas()[0].id;
}

function buildNavigation() {
  const list = document.getElementById('nav-list');
  list.replaceChildren(
    ...visibleAreas().map((area) =>
      el('li', {}, el('a', { href: `#/${area.id}`, text: area.label, dataset: { area: area.id } })),
    ),
  );
}

/** Shows the area named in the URL hash in a fresh panel. */
async function showCurrentArea() {
  const areaId = currentAreaId();
  const area = AREAS.find((a) => a.id === areaId);
  for (const link of document.querySelectorAll('#nav-list a')) {
    if (link.dataset.area === areaId) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${area.label} · Quelmo`;
  setNavigationOpen(false);

  // A fresh panel per visit: a slow render of an area left behind writes into a detached node.
  const panel = el('section', { class: `view view-${areaId}`, dataset: { area: areaId } });
  document.getElementById('view').replaceChildren(panel);
  const view = views.get(areaId);
  if (!view) return renderNotAvailable(panel, area);
  try {
    await view.render(panel, { user: currentUser, isAdmin: isAdmin() });
  } catch (err) {
    panel.append(errorParagraph(err.message));
  }
}

function setNavigationOpen(open) {
  document.getElementById('nav').classList.toggle('open', open);
  document.getElementById('nav-toggle').setAttribute('aria-expanded', String(open));
}

function setAccountMenuOpen(open) {
  document.getElementById('account-menu').hidden = !open;
  document.getElementById('account-button').setAttribute('aria-expanded', String(open));
}

function wireShell() {
  const toggle = document.getElementById('nav-toggle');
  toggle.addEventListener('click', () =>
    setNavigationOpen(!document.getElementById('nav').classList.contains('open')),
  );

  const accountButton = document.getElementById('account-button');
  const accountMenu = document.getElementById('account-menu');
  accountButton.addEventListener('click', () => setAccountMenuOpen(accountMenu.hidden));
  document.addEventListener('click', (event) => {
    if (!document.getElementById('account').contains(event.target)) setAccountMenuOpen(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') setAccountMenuOpen(false);
  });
  document.getElementById('change-own-password').addEventListener('click', async () => {
    setAccountMenuOpen(false);
    if (await changePasswordDialog(currentUser.username, 'Change my password')) {
      notify('success', 'Your password has been changed.');
    }
  });

  window.addEventListener('hashchange', showCurrentArea);
  // Nothing fails silently: a failure no view caught still reaches the screen.
  window.addEventListener('unhandledrejection', (event) =>
    notify('error', event.reason?.message ?? String(event.reason)),
  );
}

function showCurrentUser() {
  document.getElementById('current-user').textContent = currentUser.username;
  const role = document.getElementById('current-role');
  role.textContent = currentUser.role;
  role.className = `badge ${roleBadgeClass(currentUser.role)}`;
  document.getElementById('account').hidden = false;
}

/**
 * Registers the service worker (it caches nothing; see sw.js). Browsers offer workers only on
 * https and on localhost; elsewhere the dashboard simply runs without one.
 */
async function registerServiceWorker() {
  if (!('serviceWorker' in navigator)) return;
  try {
    await navigator.serviceWorker.register('/static/sw.js', { scope: '/' });
  } catch (err) {
    console.warn('Service worker not registered:', err);
  }
}

async function start() {
  wireShell();
  let me;
  try {
    me = await api('/api/me');
  } catch (err) {
    if (err.status !== 401) {
      document.getElementById('view').replaceChildren(errorParagraph(err.message));
    }
    return;
  }
  currentUser = { username: me.username, role: me.role };
  showCurrentUser();
  buildNavigation();
  await showCurrentArea();
  registerServiceWorker();
}

start();
