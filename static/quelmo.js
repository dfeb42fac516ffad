// Quelmo dashboard: the entry script of index.html.
//
// Owns the page shell (navigation, current user, account menu, notices, the alert count in the
// navigation, the live update stream of live.js from login to logout) and the registry of
// views. Each area of the dashboard is a view registered with
// registerView(); the shell builds the navigation from the registry and shows the view named in
// the URL hash: "#/users" shows the Users area, "#/switches/10.0.0.2" the Switches area with the
// path ["10.0.0.2"] (segments URL-decoded). An area without a registered view shows an empty
// "not available" panel.
//
// Views live in static/views/, one folder per area (modules several areas share, such as the
// chart set-up, at its top); they export their definition and are registered below, and never
// import this module (it would be an import cycle). The helpers they share (el, api, notices,
// dialogs, refresh) are in ui.js, whose rules every view follows: API calls go through api()
// and their errors are shown, data is inserted as text.

import { hasRole, isAdmin, roleBadgeClass, roleLabel, setCurrentUser } from './access.js';
import { startLive, stopLive } from './live.js';
import { api, el, errorParagraph, notify } from './ui.js';
import { alertsView, watchAlertCount } from './views/alerts/alerts.js';
import { switchesView } from './views/switch/switches.js';
import { changePasswordDialog, usersView } from './views/users/users.js';

// ---------------------------------------------------------------------------------------------
// View registry

/** The areas of the dashboard, in navigation order. */
const AREAS = [
  { id: 'switches', label: 'Switches' },
  { id: 'alerts', label: 'Alerts' },
  { id: 'events', label: 'Events' },
  { id: 'tools', label: 'Tools' },
  { id: 'topology', label: 'Topology' },
  { id: 'backups', label: 'Backups' },
  { id: 'sites', label: 'Sites' },
  { id: 'settings', label: 'Settings' },
  { id: 'users', label: 'Users' },
];

/** Registered views by area id: { minRole, render(panel, context) }. */
const views = new Map();

/**
 * Registers the view of an area. `render(panel, context)` fills `panel` (an empty <section>)
 * and may be async; `context` is { user: {username, role}, isAdmin, path }, `path` being the
 * URL-decoded segments of the hash after the area ("#/switches/10.0.0.2" gives ["10.0.0.2"]).
 * Instead of `render`, `load()` may resolve with the view ({ render }): its module is then
 * fetched on the first visit of the area only, which keeps the first page load small.
 * The area is left out of the navigation of accounts below `minRole` ("viewer", "user" or
 * "admin"): everything in it needs that role.
 * REQUIRES: `area` is one of AREAS.
 */
export function registerView(area, { minRole = 'viewer', render, load }) {
  if (!AREAS.some((a) => a.id === area)) throw new Error(`Unknown dashboard area: ${area}`);
  let loading = null;
  const renderLoaded = async (panel, context) => {
    loading ??= load().catch((err) => {
      loading = null;
      throw new Error(`This area could not be loaded (${err.message}). Reload the page.`);
    });
    return (await loading).render(panel, context);
  };
  views.set(area, { minRole, render: render ?? renderLoaded });
}

registerView('switches', switchesView);
registerView('alerts', alertsView);
registerView('events', { load: async () => (await import('./views/events/events.js')).eventsView });
// Every tool runs something on the server or reads the switches live: operators and up.
registerView('tools', {
  minRole: 'user',
  load: async () => (await import('./views/tools/tools.js')).toolsView,
});
registerView('topology', { load: async () => (await import('./views/topology/topology.js')).topologyView });
registerView('backups', { load: async () => (await import('./views/backups/backups.js')).backupsView });
registerView('sites', { load: async () => (await import('./views/sites/sites.js')).sitesView });
// Alert and e-mail settings, the enterprise link, the metrics token and the audit log.
registerView('settings', {
  minRole: 'admin',
  load: async () => (await import('./views/settings/settings.js')).settingsView,
});
registerView('users', usersView);

function renderNotAvailable(panel, area) {
  panel.append(
    el('h1', { text: area.label }),
    el('div', { class: 'card empty' }, el('p', { text: 'Not available in this version yet.' })),
  );
}

// ---------------------------------------------------------------------------------------------
// Shell

/** The logged-in user, from /api/me: { username, role }. */
let currentUser = null;

function visibleAreas() {
  return AREAS.filter((area) => hasRole(views.get(area.id)?.minRole ?? 'viewer'));
}

/** The area and the path below it named by the URL hash; an unknown area gives the first. */
function currentRoute() {
  const segments = window.location.hash
    .replace(/^#\/?/, '')
    .split('/')
    .filter((s) => s !== '');
  const [id, ...rest] = segments;
  if (!visibleAreas().some((a) => a.id === id)) return { areaId: visibleAreas()[0].id, path: [] };
  const decode = (s) => {
    try {
      return decodeURIComponent(s);
    } catch {
      return s;
    }
  };
  return { areaId: id, path: rest.map(decode) };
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
  const { areaId, path } = currentRoute();
  const area = AREAS.find((a) => a.id === areaId);
  for (const link of document.querySelectorAll('#nav-list a')) {
    if (link.dataset.area === areaId) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${area.label} · Quelmo`;
  setNavigationOpen(false);

  // A fresh panel per visit: a slow render of an area left behind writes into a detached node,
  // and the periodic refreshes of the old panel end.
  const panel = el('section', { class: `view view-${areaId}`, dataset: { area: areaId } });
  document.getElementById('view').replaceChildren(panel);
  const view = views.get(areaId);
  if (!view) return renderNotAvailable(panel, area);
  try {
    await view.render(panel, { user: currentUser, isAdmin: isAdmin(), path });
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
    if (await changePasswordDialog(currentUser.username, 'Change my password', { own: true })) {
      notify('success', 'Your password has been changed.');
    }
  });

  // The stream ends before the session does.
  document.getElementById('logout-link').addEventListener('click', stopLive);

  window.addEventListener('hashchange', showCurrentArea);
  // Nothing fails silently: a failure no view caught still reaches the screen.
  window.addEventListener('unhandledrejection', (event) =>
    notify('error', event.reason?.message ?? String(event.reason)),
  );
}

function showCurrentUser() {
  document.getElementById('current-user').textContent = currentUser.username;
  const role = document.getElementById('current-role');
  role.textContent = roleLabel(currentUser.role);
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
  setCurrentUser(currentUser);
  showCurrentUser();
  buildNavigation();
  startLive();
  watchAlertCount(document.querySelector('#nav-list a[data-area="alerts"]'));
  await showCurrentArea();
  registerServiceWorker();
}

start();
