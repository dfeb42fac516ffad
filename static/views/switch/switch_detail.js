// Quelmo dashboard: the detail view of one switch ("#/switches/<ip>").
//
// Shows the switch as last polled (GET /api/switch/<ip>): identity, uptime, CPU and memory, the
// poll status, the history charts (switch_charts.js), the interface table with traffic
// rates (down interfaces and busy ones stand out; every column sorts), the syslog entries by
// severity and the environmental alarms; each interface links to the hosts seen on it (the Hosts
// tab, switch_hosts.js). It is read again as soon as the live event stream
// reports a poll of this switch, and periodically as a fallback; the page is only redrawn when
// the record changed, and the filters and the sort are kept. Polling now, changing the SNMP
// settings, removing the switch and the raw MAC and CDP tables are for operators and
// administrators.

import { canOperate } from '../../access.js';
import { isLive, liveRefresh } from '../../live.js';
import {
  api,
  confirmAction,
  downloadFile,
  el,
  errorParagraph,
  formatBitRate,
  formatNumber,
  formatPercent,
  openDialog,
  plural,
  showMessage,
  whenDetached,
} from '../../ui.js';
import { snmpFields, snmpVersionLabel } from './snmp_fields.js';
import { SwitchCharts } from './switch_charts.js';
import {
  displayName,
  figureRead,
  figureSource,
  pollProblem,
  setStatusBadge,
  statusBadge,
} from './switch_status.js';
import { renderBackupTab } from '../backups/switch_backups.js';
import { renderVersionsTab } from '../backups/switch_versions.js';
import { renderSetupHelp } from '../events/event_setup_help.js';
import { renderEventTimeline } from '../events/event_timeline.js';
import { renderHostsTab } from './switch_hosts.js';
import { renderCamTab, renderRouteTab, renderVlanTab } from './switch_tables.js';

const REFRESH_MS = 10_000;
const FOLLOW_UP_MS = [2_000, 5_000];
/** An interface busier than this (% of its speed, either direction) stands out. */
const HOT_UTIL_PCT = 80;

const SYSLOG_COLUMNS = ['Severity', 'Message', 'Time'];
const ALARM_COLUMNS = ['Type', 'Severity', 'Description', 'State'];
const INVENTORY_COLUMNS = ['Name', 'Model', 'Serial number', 'Software version'];

/** "1000" -> "1 Gbit/s", "100" -> "100 Mbit/s", 0 -> "—". */
function formatSpeed(mbps) {
  const n = Number(mbps);
  if (!Number.isFinite(n) || n <= 0) return '—';
  if (n >= 1000) return `${formatNumber(n / 1000, 3)} Gbit/s`;
  return `${formatNumber(n, 3)} Mbit/s`;
}

/**
 * How an interface row looks: "down" when it should be up (administratively up, operationally
 * not), "disabled" when an administrator shut it down, "up" otherwise.
 */
function interfaceState(iface) {
  if (iface.admin_status !== 'up') return 'disabled';
  return iface.oper_status === 'up' ? 'up' : 'down';
}

/** A number to sort by; unknown values (null) sort below every known one. */
const numeric = (value) => (value === null || value === undefined || value === '' ? -Infinity : Number(value));

/**
 * Whether an interface carries more than its reported speed: the switch reports a speed below
 * the real one (a negotiated or configured figure), so the percentage means nothing.
 */
const isOverSpeed = (iface) => numeric(iface.util_pct) > 100;

/** Whether an interface is busier than HOT_UTIL_PCT (and not over its reported speed). */
const isHot = (iface) => numeric(iface.util_pct) > HOT_UTIL_PCT && !isOverSpeed(iface);

/**
 * The interface table's columns: `sort(iface)` the value to sort by, `cell(iface)` the cell.
 * Names compare with their numbers as numbers (Gi1/0/2 before Gi1/0/10). The interface's name
 * is its ifDescr; its description is the ifAlias an engineer typed on the port.
 */
const INTERFACE_COLUMNS = [
  { key: 'index', label: 'Index', sort: (i) => i.index, cell: (i) => el('td', { text: String(i.index) }) },
  {
    key: 'name',
    label: 'Interface',
    sort: (i) => i.description ?? '',
    cell: (i) => el('td', { class: 'cell-name', text: i.description }),
  },
  {
    key: 'alias',
    label: 'Description',
    sort: (i) => i.alias ?? '',
    cell: (i) => el('td', { class: 'cell-alias', text: i.alias ?? '' }),
  },
  { key: 'admin', label: 'Admin', sort: (i) => i.admin_status, cell: (i) => el('td', { class: 'cell-admin', text: i.admin_status }) },
  { key: 'oper', label: 'Oper', sort: (i) => i.oper_status, cell: (i) => el('td', { class: 'cell-oper', text: i.oper_status }) },
  {
    key: 'speed',
    label: 'Speed',
    sort: (i) => numeric(i.speed_mbps),
    cell: (i) => el('td', { class: 'nowrap', text: formatSpeed(i.speed_mbps) }),
  },
  {
    key: 'in',
    label: 'In',
    sort: (i) => numeric(i.in_bps),
    cell: (i) => el('td', { class: 'num nowrap cell-in', text: formatBitRate(i.in_bps) }),
  },
  {
    key: 'out',
    label: 'Out',
    sort: (i) => numeric(i.out_bps),
    cell: (i) => el('td', { class: 'num nowrap cell-out', text: formatBitRate(i.out_bps) }),
  },
  {
    key: 'util',
    label: 'Util',
    sort: (i) => numeric(i.util_pct),
    cell: (i) =>
      isOverSpeed(i)
        ? el(
            'td',
            {
              class: 'num nowrap cell-util',
              title:
                `${formatPercent(i.util_pct)} of the speed the switch reports: ` +
                'the reported speed is below the real one',
            },
            el('span', { class: 'badge badge-muted', text: 'over speed' }),
          )
        : el(
            'td',
            {
              class: 'num nowrap cell-util',
              title: isHot(i) ? `Above ${HOT_UTIL_PCT} % of the interface speed` : '',
            },
            formatPercent(i.util_pct),
            // Not by colour alone: a word says it too.
            isHot(i) ? el('span', { class: 'badge badge-hot', text: 'high' }) : null,
          ),
  },
  {
    key: 'in_errors',
    label: 'In errors',
    sort: (i) => numeric(i.in_errors),
    cell: (i) => el('td', { class: 'num', text: formatNumber(i.in_errors) }),
  },
  {
    key: 'out_errors',
    label: 'Out errors',
    sort: (i) => numeric(i.out_errors),
    cell: (i) => el('td', { class: 'num', text: formatNumber(i.out_errors) }),
  },
  {
    key: 'in_discards',
    label: 'In discards',
    sort: (i) => numeric(i.in_discards),
    cell: (i) => el('td', { class: 'num', text: formatNumber(i.in_discards) }),
  },
];

function compareInterfaceValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a === b ? 0 : a < b ? -1 : 1;
  return String(a).localeCompare(String(b), undefined, { numeric: true });
}

export async function renderSwitchDetail(panel, ip) {
  const path = `/api/switch/${encodeURIComponent(ip)}`;
  const title = el('h1', { text: ip });
  const badge = statusBadge();
  badge.hidden = true;
  const pollMessage = el('p', { class: 'message', hidden: true, id: 'poll-message' });
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const refreshError = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });
  const pollButton = el('button', { type: 'button', class: 'button', text: 'Poll now' });
  const editSnmpButton = el('button', {
    type: 'button',
    class: 'button',
    id: 'edit-snmp',
    text: 'Edit SNMP settings',
  });
  const removeButton = el('button', {
    type: 'button',
    class: 'button button-danger',
    text: 'Remove',
  });

  const snapshotButton = el('button', {
    type: 'button',
    class: 'button',
    id: 'download-snapshot',
    text: 'Download SNMP snapshot',
  });
  snapshotButton.addEventListener('click', async () => {
    snapshotButton.disabled = true;
    try {
      await downloadFile(`${path}/config`, `${ip}_snapshot.cfg`);
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      snapshotButton.disabled = false;
    }
  });

  // Everything below the header, shown once the switch has been read.
  const details = el('div', { hidden: true });
  const identity = el('dl', { class: 'facts', id: 'switch-identity' });
  const health = el('dl', { class: 'facts', id: 'switch-health' });

  // Inventory: the chassis of a stack, shown when there is more than one.
  const inventoryRows = el('tbody');
  const inventoryCard = el(
    'div',
    { class: 'card', id: 'inventory-card', hidden: true },
    el('h2', { text: 'Inventory' }),
    el(
      'div',
      { class: 'table-wrap' },
      el(
        'table',
        { class: 'table table-compact', id: 'inventory-table' },
        el('thead', {}, el('tr', {}, INVENTORY_COLUMNS.map((h) => el('th', { scope: 'col', text: h })))),
        inventoryRows,
      ),
    ),
  );

  // Interfaces
  const ifSummary = el('span', { class: 'muted', id: 'interfaces-summary' });
  const ifSearch = el('input', {
    type: 'search',
    id: 'interface-search',
    placeholder: 'Filter by name or description…',
    attrs: { 'aria-label': 'Filter interfaces by name or description' },
  });
  const ifFilter = el(
    'select',
    { id: 'interface-filter', attrs: { 'aria-label': 'Show interfaces' } },
    el('option', { value: 'all', text: 'All interfaces' }),
    el('option', { value: 'down', text: 'Down (admin up, oper not up)' }),
    el('option', { value: 'up', text: 'Up' }),
    el('option', { value: 'disabled', text: 'Shut down by an administrator' }),
  );
  const ifRows = el('tbody');
  // The switch's own order until a column is chosen.
  const ifSort = { key: null, descending: false };
  const ifHeaders = INTERFACE_COLUMNS.map((column) => {
    const th = el(
      'th',
      { dataset: { column: column.key }, attrs: { 'aria-sort': 'none' } },
      el(
        'button',
        { type: 'button', class: 'th-sort', on: { click: () => sortInterfaces(column.key) } },
        column.label,
        el('span', { class: 'sort-mark', attrs: { 'aria-hidden': 'true' } }),
      ),
    );
    return th;
  });
  const ifTable = el(
    'table',
    { class: 'table table-compact', id: 'interfaces-table' },
    el('thead', {}, el('tr', {}, ifHeaders, el('th', { scope: 'col', text: 'Hosts' }))),
    ifRows,
  );
  const ifEmpty = el('p', { class: 'muted', hidden: true });

  // Syslog
  const severityChips = el('div', { class: 'chips', id: 'syslog-severities' });
  const syslogRows = el('tbody');
  const syslogTable = el(
    'table',
    { class: 'table table-compact', id: 'syslog-table' },
    el('thead', {}, el('tr', {}, SYSLOG_COLUMNS.map((h) => el('th', { text: h })))),
    syslogRows,
  );
  const syslogEmpty = el('p', { class: 'muted', hidden: true, text: 'No syslog entries.' });
  let severityShown = null;

  // Alarms
  const alarmRows = el('tbody');
  const alarmTable = el(
    'table',
    { class: 'table table-compact', id: 'alarms-table' },
    el('thead', {}, el('tr', {}, ALARM_COLUMNS.map((h) => el('th', { text: h })))),
    alarmRows,
  );
  const alarmEmpty = el('p', { class: 'muted', hidden: true, text: 'No environmental alarms.' });

  // Tabs: the polled record, and the live VLAN and route tables (read when first opened).
  const vlanPanel = el('div', { class: 'card', id: 'vlans-card', hidden: true });
  const routePanel = el('div', { class: 'card', id: 'routes-card', hidden: true });
  const camPanel = el('div', { class: 'card', id: 'cam-card', hidden: true });
  const hostsPanel = el('div', { class: 'card', id: 'hosts-card', hidden: true });
  let hostsTab = null;
  const hosts = () => (hostsTab ??= renderHostsTab(hostsPanel, ip));
  const backupPanel = el('div', { class: 'card', id: 'switch-backup-card', hidden: true });
  const versionsPanel = el('div', { class: 'card', id: 'switch-versions-card', hidden: true });
  // The timeline of this switch, and below it how to make the switch send to Quelmo.
  const eventsTimeline = el('div', { class: 'card', id: 'switch-events-card' });
  const eventsHelp = el('div');
  const eventsPanel = el('div', { id: 'switch-events', hidden: true }, eventsTimeline, eventsHelp);
  function loadEventsTab() {
    renderEventTimeline(eventsTimeline, { switchIp: ip });
    (sw ? Promise.resolve(sw) : api(path))
      .then((record) => renderSetupHelp(eventsHelp, record))
      .catch((err) => eventsHelp.replaceChildren(errorParagraph(err.message)));
  }
  const encoded = encodeURIComponent(ip);
  // The raw tables are read live from the switch, like the tools: operators and up.
  const diagnostics = canOperate()
    ? el(
        'span',
        { class: 'tab-links muted' },
        'Raw data: ',
        el('a', { href: `/api/debug/cam/${encoded}`, target: '_blank', attrs: { rel: 'noopener' }, text: 'MAC table' }),
        ' · ',
        el('a', { href: `/api/debug/cdp/${encoded}`, target: '_blank', attrs: { rel: 'noopener' }, text: 'CDP cache' }),
      )
    : null;
  const tabs = [
    { id: 'overview', label: 'Overview', panel: details },
    { id: 'vlans', label: 'VLANs', panel: vlanPanel, load: () => renderVlanTab(vlanPanel, ip) },
    { id: 'hosts', label: 'Hosts', panel: hostsPanel, load: () => hosts().load() },
    // Read live like the tools: operators and up.
    ...(canOperate() ? [{ id: 'cam', label: 'MAC table', panel: camPanel, load: () => renderCamTab(camPanel, ip) }] : []),
    { id: 'routes', label: 'Routes', panel: routePanel, load: () => renderRouteTab(routePanel, ip) },
    { id: 'events', label: 'Events', panel: eventsPanel, load: loadEventsTab },
    {
      id: 'backups',
      label: 'Backups',
      panel: backupPanel,
      load: () => renderBackupTab(backupPanel, ip).catch((err) => backupPanel.replaceChildren(errorParagraph(err.message))),
    },
    {
      id: 'versions',
      label: 'Versions',
      panel: versionsPanel,
      load: () => renderVersionsTab(versionsPanel, ip).catch((err) => versionsPanel.replaceChildren(errorParagraph(err.message))),
    },
  ];
  const loaded = new Set();
  let currentTab = 'overview';
  const tabButtons = tabs.map((tab) => {
    const button = el('button', {
      type: 'button',
      class: 'tab',
      text: tab.label,
      id: `tab-${tab.id}`,
      attrs: { role: 'tab', 'aria-selected': String(tab.id === 'overview') },
    });
    button.addEventListener('click', () => selectTab(tab.id));
    return button;
  });
  const tabBar = el('div', { class: 'tabs' }, el('div', { attrs: { role: 'tablist' } }, tabButtons), diagnostics);
  function selectTab(id) {
    currentTab = id;
    tabs.forEach((tab, i) => {
      tabButtons[i].setAttribute('aria-selected', String(tab.id === id));
      tab.panel.hidden = tab.id !== id || (tab.id === 'overview' && !sw);
    });
    const tab = tabs.find((t) => t.id === id);
    if (tab.load && !loaded.has(id)) {
      loaded.add(id);
      tab.load();
    }
  }

  /** The Hosts tab, showing what was seen on interface `port`. */
  function showPortHosts(port) {
    loaded.add('hosts');
    hosts().showPort(port);
    selectTab('hosts');
  }

  panel.append(
    el('a', { class: 'back-link', href: '#/switches', text: '← Switches' }),
    el(
      'div',
      { class: 'view-header' },
      el('div', { class: 'title-with-badge' }, title, badge),
      el(
        'div',
        { class: 'toolbar' },
        canOperate() ? pollButton : null,
        canOperate() ? editSnmpButton : null,
        snapshotButton,
        canOperate() ? removeButton : null,
      ),
    ),
    status,
    refreshError,
    tabBar,
    details,
    vlanPanel,
    hostsPanel,
    camPanel,
    routePanel,
    eventsPanel,
    backupPanel,
    versionsPanel,
  );
  const charts = new SwitchCharts(ip);
  whenDetached(panel, () => charts.destroy());
  details.append(
    pollMessage,
    el(
      'div',
      { class: 'card-grid' },
      el('div', { class: 'card' }, el('h2', { text: 'Identity' }), identity),
      el('div', { class: 'card' }, el('h2', { text: 'Health' }), health),
    ),
    inventoryCard,
    charts.element,
    el(
      'div',
      { class: 'card', id: 'interfaces-card' },
      el(
        'div',
        { class: 'card-header' },
        el('h2', {}, 'Interfaces ', ifSummary),
        el('div', { class: 'toolbar' }, ifSearch, ifFilter),
      ),
      el('div', { class: 'table-wrap' }, ifTable),
      ifEmpty,
    ),
    el(
      'div',
      { class: 'card', id: 'syslog-card' },
      el('h2', { text: 'Syslog' }),
      severityChips,
      el('div', { class: 'table-wrap' }, syslogTable),
      syslogEmpty,
    ),
    el(
      'div',
      { class: 'card', id: 'alarms-card' },
      el('h2', { text: 'Environmental alarms' }),
      el('div', { class: 'table-wrap' }, alarmTable),
      alarmEmpty,
    ),
  );

  let sw = null;
  let lastText = null;

  function fact(list, label, ...value) {
    list.append(el('dt', { text: label }), el('dd', {}, ...value));
  }

  function showFacts() {
    // Figures are known only from a good poll; a failed one leaves the record's defaults.
    const polled = sw.poll_status === 'ok';
    const dash = (text) => (text === '' || text === undefined || text === null ? '—' : text);
    identity.replaceChildren();
    fact(identity, 'Host name', polled ? sw.hostname : '—');
    fact(identity, 'Address', sw.ip);
    fact(
      identity,
      'SNMP',
      snmpVersionLabel(sw.snmp_version) + (sw.snmp_profile ? ` (profile ${sw.snmp_profile})` : ''),
    );
    fact(identity, 'Description', dash(sw.description));
    fact(identity, 'Model', dash(sw.model));
    fact(identity, 'Serial number', dash(sw.serial));
    fact(identity, 'Software version', dash(sw.version));
    fact(identity, 'Location', dash(sw.location));
    fact(identity, 'Contact', dash(sw.contact));

    health.replaceChildren();
    fact(health, 'Uptime', dash(sw.uptime));
    // CPU and memory need a MIB that answered; without one the record's 0 means "unknown".
    const cpuKnown = polled && figureRead(sw, 'cpu');
    const memKnown = polled && figureRead(sw, 'mem');
    fact(
      health,
      'CPU',
      cpuKnown
        ? `${formatPercent(sw.cpu_1min, 0)} (1 min), ${formatPercent(sw.cpu_5min, 0)} (5 min)`
        : '—',
      cpuKnown ? meter(sw.cpu_5min) : null,
    );
    explainFigure(health.lastChild, polled, 'cpu', 'CPU');
    fact(
      health,
      'Memory',
      memKnown
        ? `${formatPercent(sw.mem_pct)} (${formatNumber(sw.mem_used_mb, 1)} MB used, ` +
            `${formatNumber(sw.mem_free_mb, 1)} MB free)`
        : '—',
      memKnown ? meter(sw.mem_pct) : null,
    );
    explainFigure(health.lastChild, polled, 'mem', 'memory');
    fact(health, 'Poll status', sw.poll_status);
    fact(health, 'Last poll', dash(sw.last_poll));
    if (Number.isFinite(sw.poll_ms)) fact(health, 'Poll took', `${formatNumber(sw.poll_ms)} ms`);
    const syslog = `${plural(sw.error_count, 'error')}, ${plural(sw.warning_count, 'warning')}`;
    fact(health, 'Syslog', syslog);
  }

  /** Names the MIB a figure came from, or says that none answered, in the tooltip of `dd`. */
  function explainFigure(dd, polled, figure, words) {
    if (!polled) return;
    dd.title = figureRead(sw, figure)
      ? `Read from ${figureSource(sw, figure) || 'the switch'}`
      : `The switch answers none of the ${words} MIBs Quelmo reads.`;
  }

  /** The chassis list of a stack (name, model, serial number, software version). */
  function showInventory() {
    const entries = sw.inventory ?? [];
    inventoryCard.hidden = entries.length < 2;
    inventoryRows.replaceChildren(
      ...entries.map((entry) =>
        el(
          'tr',
          {},
          el('td', { class: 'cell-name', text: entry.name || '—' }),
          el('td', { text: entry.model || '—' }),
          el('td', { class: 'cell-mono', text: entry.serial || '—' }),
          el('td', { text: entry.version || '—' }),
        ),
      ),
    );
  }

  function sortInterfaces(key) {
    ifSort.descending = ifSort.key === key ? !ifSort.descending : false;
    ifSort.key = key;
    if (sw) showInterfaces();
  }

  function showInterfaces() {
    let interfaces = sw.interfaces ?? [];
    const down = interfaces.filter((i) => interfaceState(i) === 'down').length;
    const hot = interfaces.filter(isHot).length;
    ifSummary.textContent =
      `${sw.interfaces_up} of ${interfaces.length} up` +
      (down ? `, ${down} down` : '') +
      (hot ? `, ${hot} above ${HOT_UTIL_PCT} %` : '');
    const column = INTERFACE_COLUMNS.find((c) => c.key === ifSort.key);
    if (column) {
      const sign = ifSort.descending ? -1 : 1;
      interfaces = interfaces
        .map((iface, position) => ({ iface, value: column.sort(iface), position }))
        .sort((a, b) => sign * compareInterfaceValues(a.value, b.value) || a.position - b.position)
        .map((entry) => entry.iface);
    }
    for (const th of ifHeaders) {
      const sorted = th.dataset.column === ifSort.key;
      th.setAttribute('aria-sort', sorted ? (ifSort.descending ? 'descending' : 'ascending') : 'none');
      th.querySelector('.sort-mark').textContent = sorted ? (ifSort.descending ? '▼' : '▲') : '';
    }
    ifRows.replaceChildren(
      ...interfaces.map((iface) => {
        const state = interfaceState(iface);
        return el(
          'tr',
          {
            class: `if-${state}${isHot(iface) ? ' if-hot' : ''}`,
            dataset: {
              state,
              index: String(iface.index),
              search: `${iface.description ?? ''}\n${iface.alias ?? ''}`.toLowerCase(),
            },
          },
          INTERFACE_COLUMNS.map((c) => c.cell(iface)),
          el(
            'td',
            {},
            el('button', {
              type: 'button',
              class: 'link-button',
              text: 'Hosts',
              title: 'What was seen on this port',
              attrs: { 'aria-label': `Hosts seen on ${iface.description}` },
              on: { click: () => showPortHosts(iface.description) },
            }),
          ),
        );
      }),
    );
    filterInterfaces();
  }

  function filterInterfaces() {
    const wanted = ifFilter.value;
    const needle = ifSearch.value.trim().toLowerCase();
    let shown = 0;
    for (const tr of ifRows.children) {
      tr.hidden =
        (wanted !== 'all' && tr.dataset.state !== wanted) ||
        (needle !== '' && !tr.dataset.search.includes(needle));
      if (!tr.hidden) shown += 1;
    }
    const none = (sw?.interfaces ?? []).length === 0;
    ifTable.hidden = shown === 0;
    ifEmpty.hidden = shown !== 0;
    ifEmpty.textContent = none
      ? sw?.poll_status === 'unknown'
        ? 'Interfaces appear after the first poll.'
        : 'The switch reported no interfaces.'
      : 'No interface matches.';
  }
  ifFilter.addEventListener('change', filterInterfaces);
  ifSearch.addEventListener('input', filterInterfaces);

  function showSyslog() {
    const entries = sw.syslog ?? [];
    // Entries come most severe first; the chips count them per severity and filter the list.
    const counts = new Map();
    for (const entry of entries) {
      const key = entry.severity;
      const known = counts.get(key) ?? { name: entry.severity_name, count: 0 };
      known.count += 1;
      counts.set(key, known);
    }
    if (severityShown !== null && !counts.has(severityShown)) severityShown = null;
    severityChips.replaceChildren(
      ...[...counts.entries()]
        .sort((a, b) => a[0] - b[0])
        .map(([severity, { name, count }]) =>
          el('button', {
            type: 'button',
            class: `chip sev sev-${severity}`,
            text: `${name || severity} ${count}`,
            attrs: { 'aria-pressed': String(severityShown === severity) },
            on: {
              click: () => {
                severityShown = severityShown === severity ? null : severity;
                showSyslog();
              },
            },
          }),
        ),
    );
    const shown = entries.filter((e) => severityShown === null || e.severity === severityShown);
    syslogRows.replaceChildren(
      ...shown.map((entry) =>
        el(
          'tr',
          { dataset: { severity: String(entry.severity) } },
          el(
            'td',
            {},
            el('span', {
              class: `badge sev sev-${entry.severity}`,
              text: entry.severity_name || String(entry.severity),
            }),
          ),
          el('td', { class: 'cell-message', text: entry.message }),
          el('td', {
            class: 'nowrap',
            text: entry.timestamp || '—',
            title: entry.raw_timestamp ? `Switch uptime ${formatNumber(entry.raw_timestamp)} ticks (hundredths of a second)` : undefined,
          }),
        ),
      ),
    );
    syslogTable.hidden = entries.length === 0;
    syslogEmpty.hidden = entries.length !== 0;
  }

  function showAlarms() {
    const alarms = sw.alarms ?? [];
    alarmRows.replaceChildren(
      ...alarms.map((alarm) =>
        el(
          'tr',
          { class: alarm.active ? 'alarm-active' : 'alarm-cleared' },
          el('td', { class: 'cell-name', text: alarm.alarm_type }),
          el('td', { text: alarm.severity }),
          el('td', { text: alarm.description }),
          el('td', { text: alarm.active ? 'Active' : 'Cleared' }),
        ),
      ),
    );
    alarmTable.hidden = alarms.length === 0;
    alarmEmpty.hidden = alarms.length !== 0;
  }

  function show() {
    const polled = sw.poll_status !== 'unknown';
    title.textContent = displayName(sw);
    document.title = `${title.textContent} · Quelmo`;
    setStatusBadge(badge, sw.overall_status, sw.poll_status, pollProblem(sw));
    badge.hidden = false;
    if (!polled) {
      showMessage(pollMessage, 'info', 'Not polled yet: the first poll is under way.');
    } else {
      showMessage(pollMessage, 'error', pollProblem(sw));
    }
    details.hidden = currentTab !== 'overview';
    showFacts();
    showInventory();
    showInterfaces();
    showSyslog();
    showAlarms();
  }

  async function reload() {
    const record = await api(path);
    showMessage(refreshError, 'error', '');
    const text = JSON.stringify(record);
    if (text === lastText) return;
    lastText = text;
    sw = record;
    show();
    charts.update(sw);
  }

  pollButton.addEventListener('click', async () => {
    pollButton.disabled = true;
    try {
      await api(`${path}/poll`, { method: 'POST' });
      showMessage(status, 'info', 'Polling…');
      // While the stream is open, the poll's end arrives by itself.
      if (!isLive()) for (const ms of FOLLOW_UP_MS) refresh.soon(ms);
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      pollButton.disabled = false;
    }
  });

  editSnmpButton.addEventListener('click', async () => {
    editSnmpButton.disabled = true;
    let stored;
    let profiles;
    try {
      [stored, profiles] = await Promise.all([
        api(`/api/switches/${encoded}/snmp`),
        api('/api/snmp_profiles/names'),
      ]);
    } catch (err) {
      showMessage(status, 'error', err.message);
      return;
    } finally {
      editSnmpButton.disabled = false;
    }
    const fields = snmpFields({ stored, profiles });
    const saved = await openDialog({
      title: `SNMP settings of ${ip}`,
      submitLabel: 'Save',
      body: [
        el('p', {
          class: 'hint',
          text:
            'A stored community or pass phrase shows as an empty field and is kept while it ' +
            'stays empty. History and alerts of the switch stay.',
        }),
        fields.node,
      ],
      onSubmit: () =>
        api(`/api/switches/${encoded}`, { method: 'PUT', body: fields.members() }),
    });
    if (!saved) return;
    showMessage(status, 'success', `SNMP settings of ${ip} saved; a poll with them is under way.`);
    if (!isLive()) for (const ms of FOLLOW_UP_MS) refresh.soon(ms);
  });

  removeButton.addEventListener('click', async () => {
    const removed = await confirmAction({
      title: 'Remove switch',
      text: `Stop monitoring ${ip}? Its address and SNMP credentials are removed from the inventory.`,
      submitLabel: 'Remove',
      action: () => api(`/api/switches/${encodeURIComponent(ip)}`, { method: 'DELETE' }),
    });
    if (removed) window.location.hash = '#/switches';
  });

  const onError = (err) => {
    showMessage(refreshError, 'error', `${ip}: ${err.message}`);
    if (err.status === 404) {
      // Removed meanwhile (or never there): nothing below is true any more.
      details.hidden = true;
      badge.hidden = true;
      lastText = null;
    }
  };
  // A poll event carries the switch as listed; the full record is read for interfaces and all.
  const onPoll = (data) => {
    if (data?.switch?.ip === ip) refresh.now();
  };
  const refresh = liveRefresh(panel, REFRESH_MS, reload, onError, { poll: onPoll });
  await refresh.first;
}

/** A small bar showing a percentage; red above 90 %, amber above 75 %. */
function meter(percent) {
  const value = Math.max(0, Math.min(100, Number(percent) || 0));
  const level = value > 90 ? 'high' : value > 75 ? 'raised' : 'normal';
  const bar = el('span', { class: `meter-bar meter-${level}` });
  bar.style.width = `${value}%`;
  return el('span', { class: 'meter', attrs: { 'aria-hidden': 'true' } }, bar);
}
