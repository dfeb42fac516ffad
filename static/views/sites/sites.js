// Quelmo dashboard: the Sites area.
//
// A site is a named record of the subnets its switches live in, the SNMP credential profiles
// to try there and the switches found there (the server calls it a client: /api/clients). One site is
// the active one: the monitor polls its switches. "#/sites" lists the sites; "#/sites/<id>" is
// the page of one site with its discovery (site_discovery.js) and its switches.
//
// Everyone reads the sites; creating, changing, deleting, activating a site and discovering its
// switches is for administrators (an activation replaces the inventory, a discovery sends the
// profiles' credentials), so those controls are shown to administrators only. Profiles are shown
// by name; a switch's credentials of its own arrive with every secret masked.

import { api, confirmAction, el, errorParagraph, plural, showMessage, switchHref } from '../../ui.js';
import {
  byAddress,
  discoveryOf,
  forgetDiscovery,
  renderSiteDiscovery,
  whenDiscoveryEnds,
} from './site_discovery.js';
import { siteDialog } from './site_form.js';

export const sitesView = {
  render: (panel, context) =>
    context.path.length > 0 ? renderSitePage(panel, context, context.path[0]) : renderSiteList(panel, context),
};

/** GET /api/clients, each site with `active` set. */
async function loadSites() {
  const registry = await api('/api/clients');
  return (registry?.clients ?? []).map((site) => ({ ...site, active: site.id === registry.active_client }));
}

const siteHref = (site) => `#/sites/${encodeURIComponent(site.id)}`;

function activeBadge() {
  return el('span', { class: 'badge badge-active', text: 'Active' });
}

/** The profiles of a site, in the order its discovery tries them, or "none". */
function profileList(site) {
  const profiles = site.profiles ?? [];
  if (profiles.length === 0) return el('span', { class: 'muted', text: 'none' });
  return el(
    'ol',
    { class: 'plain-list site-profiles', title: 'Tried in this order' },
    profiles.map((name) => el('li', { text: name })),
  );
}

/**
 * How a switch of the site is asked: the profile it answered, or its own credentials (their
 * secrets come masked and are not shown).
 */
function switchCredentials(entry) {
  if (entry.profile) return entry.profile;
  if (entry.snmpv3) return `own: v3 user ${entry.snmpv3.user ?? ''}`.trim();
  if (entry.community !== undefined) return 'own: v2c community';
  return '—';
}

function subnetList(site) {
  const subnets = site.subnets ?? [];
  if (subnets.length === 0) return el('span', { class: 'muted', text: 'none' });
  return el(
    'ul',
    { class: 'plain-list' },
    subnets.map((subnet) => el('li', { class: 'cell-mono', text: subnet })),
  );
}

// ---------------------------------------------------------------------------------------------
// Actions shared by the list and a site's page. Each resolves true when it was done.

async function activate(site, status) {
  const count = (site.switches ?? []).length;
  const done = await confirmAction({
    title: `Activate "${site.name}"?`,
    text:
      `The monitor's whole inventory is replaced by the switches of this site ` +
      `(${plural(count, 'switch', 'switches')}): the switches it polls now stay with the site ` +
      `they belong to, and only those of "${site.name}" are polled from then on.` +
      (count === 0 ? ' This site has no switches yet, so no switch will be polled.' : ''),
    submitLabel: 'Activate',
    action: () => api(`/api/clients/${encodeURIComponent(site.id)}/activate`, { method: 'POST' }),
  });
  if (!done) return false;
  showMessage(
    status,
    'success',
    `"${site.name}" is now the active site; the monitor polls its ${plural(count, 'switch', 'switches')}.`,
  );
  return true;
}

async function remove(site, status) {
  const done = await confirmAction({
    title: `Delete "${site.name}"?`,
    text:
      `The site "${site.name}", its subnets, profile list and switch list are deleted ` +
      '(the profiles themselves stay). ' +
      'This cannot be undone.',
    submitLabel: 'Delete',
    action: () => api(`/api/clients/${encodeURIComponent(site.id)}`, { method: 'DELETE' }),
  });
  if (!done) return false;
  forgetDiscovery(site.id);
  showMessage(status, 'success', `Site "${site.name}" deleted.`);
  return true;
}

/** The switches of a site that its last discovery did not reach. */
const notSeen = (site) => (site.switch_details ?? []).filter((entry) => entry.not_seen);

async function removeNotSeen(site, status) {
  const missing = notSeen(site);
  const done = await confirmAction({
    title: `Remove the switches not seen from "${site.name}"?`,
    text:
      `${plural(missing.length, 'switch', 'switches')} of "${site.name}" did not answer its last discovery ` +
      `(${missing.map((entry) => entry.ip).join(', ')}). They are removed from the site` +
      (site.active ? ' and are no longer monitored.' : '.'),
    submitLabel: 'Remove',
    action: () => api(`/api/clients/${encodeURIComponent(site.id)}/remove_not_seen`, { method: 'POST' }),
  });
  if (!done) return false;
  showMessage(status, 'success', `${plural(missing.length, 'switch', 'switches')} removed from "${site.name}".`);
  return true;
}

async function edit(site, status) {
  const saved = await siteDialog(site);
  if (!saved) return false;
  showMessage(status, 'success', `Site "${saved.name ?? site.name}" saved.`);
  return true;
}

function actionButton(text, onClick, extra = '') {
  return el('button', {
    type: 'button',
    class: `button button-small ${extra}`.trim(),
    text,
    on: { click: onClick },
  });
}

// ---------------------------------------------------------------------------------------------
// "#/sites": the list

async function renderSiteList(panel, context) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const rows = el('tbody');
  const table = el(
    'table',
    { class: 'table', id: 'sites-table' },
    el(
      'thead',
      {},
      el('tr', {}, ['Site', 'Subnets', 'Profiles', 'Switches', ''].map((h) => el('th', { scope: 'col', text: h }))),
    ),
    rows,
  );
  const empty = el(
    'div',
    { class: 'empty', id: 'sites-empty', hidden: true },
    el('p', { text: 'No sites yet.' }),
    el('p', {
      class: 'muted',
      text: context.isAdmin
        ? 'Press "New site", give its subnets and SNMP profiles, then discover its switches. The first site becomes the active one.'
        : 'An administrator creates the sites.',
    }),
  );
  const newButton = context.isAdmin
    ? el('button', {
        type: 'button',
        class: 'button button-primary',
        id: 'new-site',
        text: 'New site',
        on: {
          click: async () => {
            const created = await siteDialog();
            if (!created) return;
            showMessage(status, 'success', `Site "${created.name}" created.`);
            await reload();
          },
        },
      })
    : null;

  panel.append(
    el('div', { class: 'view-header' }, el('h1', { text: 'Sites' }), el('div', { class: 'toolbar' }, newButton)),
    el('p', {
      class: 'muted',
      text:
        'Each site holds the subnets its switches live in and the SNMP profiles to try there. ' +
        'The switches of the active site are the ones Quelmo monitors, and switches added while ' +
        'a site is active join it; activating another site replaces them.',
    }),
    status,
    el('div', { class: 'card' }, el('div', { class: 'table-wrap' }, table), empty),
  );

  /** Runs an action of a row, then shows the list again. */
  const act = (action, site) => async () => {
    if (await action(site, status)) await reload();
  };

  function siteRow(site) {
    const discovering = el('span', {
      class: 'badge status-pending',
      text: 'discovering…',
      hidden: true,
    });
    const row = el(
      'tr',
      { class: site.active ? 'site-active' : '', dataset: { id: site.id } },
      el(
        'td',
        { class: 'cell-name' },
        el('a', { href: siteHref(site), text: site.name }),
        site.active ? [' ', activeBadge()] : null,
        ' ',
        discovering,
      ),
      el('td', {}, subnetList(site)),
      el('td', {}, profileList(site)),
      el(
        'td',
        { class: 'cell-number' },
        String((site.switches ?? []).length),
        notSeen(site).length > 0
          ? el('span', {
              class: 'muted small site-not-seen-count',
              text: ` (${notSeen(site).length} not seen by the last discovery)`,
            })
          : null,
      ),
      el(
        'td',
        { class: 'cell-actions' },
        site.active || !context.isAdmin ? null : actionButton('Activate', act(activate, site)),
        context.isAdmin ? actionButton('Edit', act(edit, site)) : null,
        context.isAdmin ? actionButton('Delete', act(remove, site), 'button-danger') : null,
      ),
    );
    // A discovery of the site, started here or on its page, shows in its row; when it ends,
    // the switch count has changed.
    if (!context.isAdmin) return row;
    const tracker = discoveryOf(site.id);
    tracker.watch(row, () => (discovering.hidden = !tracker.running));
    whenDiscoveryEnds(tracker, row, reload);
    return row;
  }

  async function reload() {
    try {
      const sites = await loadSites();
      rows.replaceChildren(...sites.map(siteRow));
      table.hidden = sites.length === 0;
      empty.hidden = sites.length !== 0;
    } catch (err) {
      showMessage(status, 'error', err.message);
    }
  }

  await reload();
}

// ---------------------------------------------------------------------------------------------
// "#/sites/<id>": one site

async function renderSitePage(panel, context, siteId) {
  const back = el('a', { class: 'back-link', href: '#/sites', text: '← Sites' });
  let site = (await loadSites()).find((s) => s.id === siteId);
  if (!site) {
    panel.append(back, el('h1', { text: 'Site' }), errorParagraph('This site does not exist (any more).'));
    return;
  }

  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const title = el('h1', { text: site.name });
  const badge = activeBadge();
  const activateButton = context.isAdmin
    ? actionButton('Activate', async () => {
        if (await activate(site, status)) await reload();
      })
    : null;
  if (activateButton) activateButton.id = 'site-activate';
  const editButton = context.isAdmin
    ? actionButton('Edit', async () => {
        if (await edit(site, status)) await reload();
      })
    : null;
  const deleteButton = context.isAdmin
    ? actionButton(
        'Delete',
        async () => {
          if (await remove(site, status)) window.location.hash = '#/sites';
        },
        'button-danger',
      )
    : null;

  const removeMissingButton = context.isAdmin
    ? actionButton('Remove switches not seen', async () => {
        if (await removeNotSeen(site, status)) await reload();
      })
    : null;
  if (removeMissingButton) removeMissingButton.id = 'site-remove-not-seen';

  const facts = el('dl', { class: 'facts', id: 'site-facts' });
  const switchRows = el('tbody');
  const switchTable = el(
    'table',
    { class: 'table table-compact', id: 'site-switches-table' },
    el('thead', {}, el('tr', {}, ['Address', 'Profile', 'Last discovery'].map((h) => el('th', { scope: 'col', text: h })))),
    switchRows,
  );
  const noSwitches = el('p', {
    class: 'muted',
    id: 'site-switches-empty',
    text: "No switches yet: a discovery searches the site's subnets for them.",
  });
  const switchesNote = el('p', { class: 'muted small' });

  panel.append(
    back,
    el(
      'div',
      { class: 'view-header' },
      el('div', { class: 'title-with-badge' }, title, badge),
      el('div', { class: 'toolbar' }, activateButton, editButton, deleteButton),
    ),
    status,
    el('div', { class: 'card' }, facts),
  );
  const discovery = context.isAdmin ? renderSiteDiscovery(panel, () => site) : null;
  panel.append(
    el(
      'div',
      { class: 'card', id: 'site-switches' },
      el('div', { class: 'card-header' }, el('h2', { text: 'Switches of this site' }), removeMissingButton),
      switchesNote,
      el('div', { class: 'table-wrap' }, switchTable),
      noSwitches,
    ),
  );

  function show() {
    title.textContent = site.name;
    badge.hidden = !site.active;
    if (activateButton) activateButton.hidden = site.active;
    facts.replaceChildren(
      el('dt', { text: 'Subnets' }),
      el('dd', {}, subnetList(site)),
      el('dt', { text: 'Profiles' }),
      el('dd', {}, profileList(site)),
      el('dt', { text: 'Switches' }),
      el('dd', { text: String((site.switches ?? []).length) }),
    );
    const details = byAddress(site.switch_details ?? (site.switches ?? []).map((ip) => ({ ip })));
    switchRows.replaceChildren(
      ...details.map((entry) =>
        el(
          'tr',
          { dataset: { ip: entry.ip } },
          el(
            'td',
            { class: 'cell-mono' },
            site.active ? el('a', { href: switchHref(entry.ip), text: entry.ip }) : entry.ip,
          ),
          el('td', { text: switchCredentials(entry) }),
          entry.not_seen
            ? el('td', {
                class: 'site-not-seen',
                text: 'not seen by the last discovery',
                title: entry.not_seen_at ? `Discovery of ${entry.not_seen_at}` : '',
              })
            : el('td', {}),
        ),
      ),
    );
    if (removeMissingButton) removeMissingButton.hidden = notSeen(site).length === 0;
    switchTable.hidden = details.length === 0;
    noSwitches.hidden = details.length !== 0;
    switchesNote.textContent = site.active
      ? 'This is the active site: the monitor polls these switches, and switches added on the ' +
        'Switches page join them. A discovery adds what it finds and removes nothing.'
      : 'Stored with the site; the monitor polls them once the site is activated.';
    document.title = `${site.name} · Sites · Quelmo`;
  }

  async function reload() {
    try {
      const fresh = (await loadSites()).find((s) => s.id === siteId);
      if (!fresh) {
        showMessage(status, 'error', 'This site has been deleted.');
        return;
      }
      site = fresh;
      show();
      discovery?.changed();
    } catch (err) {
      showMessage(status, 'error', err.message);
    }
  }

  show();
  // The site's switch list changes when its discovery ends.
  if (discovery) whenDiscoveryEnds(discovery, panel, reload);
}
