// Quelmo dashboard: the detail view of one switch ("#/switches/<ip>").
//
// Shows the switch as last polled (GET /api/switch/<ip>): identity, uptime, CPU and memory, the
// poll status, the interface table (down interfaces stand out), the syslog entries by severity
// and the environmental alarms. It refreshes itself while visible; the page is only redrawn when
// the record changed, and the filters are kept.

import {
  api,
  autoRefresh,
  confirmAction,
  downloadFile,
  el,
  errorParagraph,
  formatNumber,
  formatPercent,
  plural,
  showMessage,
} from '../ui.js';
import { displayName, pollProblem, setStatusBadge, statusBadge } from './switch_status.js';
import { renderBackupTab } from './switch_backups.js';
import { renderRouteTab, renderVlanTab } from './switch_tables.js';

const REFRESH_MS = 10_000;
const FOLLOW_UP_MS = [2_000, 5_000];

const SYSLOG_COLUMNS = ['Severity', 'Message', 'Time'];
const ALARM_COLUMNS = ['Type', 'Severity', 'Description', 'State'];
const INTERFACE_COLUMNS = [
  'Index',
  'Description',
  'Admin',
  'Oper',
  'Speed',
  'In errors',
  'Out errors',
  'In discards',
];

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

export async function renderSwitchDetail(panel, ip) {
  const path = `/api/switch/${encodeURIComponent(ip)}`;
  const title = el('h1', { text: ip });
  const badge = statusBadge();
  badge.hidden = true;
  const pollMessage = el('p', { class: 'message', hidden: true, id: 'poll-message' });
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const refreshError = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });
  const pollButton = el('button', { type: 'button', class: 'button', text: 'Poll now' });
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

  // Interfaces
  const ifSummary = el('span', { class: 'muted', id: 'interfaces-summary' });
  const ifFilter = el(
    'select',
    { id: 'interface-filter', attrs: { 'aria-label': 'Show interfaces' } },
    el('option', { value: 'all', text: 'All interfaces' }),
    el('option', { value: 'down', text: 'Down (admin up, oper not up)' }),
    el('option', { value: 'up', text: 'Up' }),
    el('option', { value: 'disabled', text: 'Shut down by an administrator' }),
  );
  const ifRows = el('tbody');
  const ifTable = el(
    'table',
    { class: 'table table-compact', id: 'interfaces-table' },
    el('thead', {}, el('tr', {}, INTERFACE_COLUMNS.map((h) => el('th', { text: h })))),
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
  const backupPanel = el('div', { class: 'card', id: 'switch-backup-card', hidden: true });
  const encoded = encodeURIComponent(ip);
  const diagnostics = el(
    'span',
    { class: 'tab-links muted' },
    'Raw data: ',
    el('a', { href: `/api/debug/cam/${encoded}`, target: '_blank', attrs: { rel: 'noopener' }, text: 'MAC table' }),
    ' · ',
    el('a', { href: `/api/debug/cdp/${encoded}`, target: '_blank', attrs: { rel: 'noopener' }, text: 'CDP cache' }),
  );
  const tabs = [
    { id: 'overview', label: 'Overview', panel: details },
    { id: 'vlans', label: 'VLANs', panel: vlanPanel, load: () => renderVlanTab(vlanPanel, ip) },
    { id: 'routes', label: 'Routes', panel: routePanel, load: () => renderRouteTab(routePanel, ip) },
    {
      id: 'backups',
      label: 'Backups',
      panel: backupPanel,
      load: () => renderBackupTab(backupPanel, ip).catch((err) => backupPanel.replaceChildren(errorParagraph(err.message))),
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

  panel.append(
    el('a', { class: 'back-link', href: '#/switches', text: '← Switches' }),
    el(
      'div',
      { class: 'view-header' },
      el('div', { class: 'title-with-badge' }, title, badge),
      el('div', { class: 'toolbar' }, pollButton, snapshotButton, removeButton),
    ),
    status,
    refreshError,
    tabBar,
    details,
    vlanPanel,
    routePanel,
    backupPanel,
  );
  details.append(
    pollMessage,
    el(
      'div',
      { class: 'card-grid' },
      el('div', { class: 'card' }, el('h2', { text: 'Identity' }), identity),
      el('div', { class: 'card' }, el('h2', { text: 'Health' }), health),
    ),
    el(
      'div',
      { class: 'card', id: 'interfaces-card' },
      el('div', { class: 'card-header' }, el('h2', {}, 'Interfaces ', ifSummary), ifFilter),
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
    fact(identity, 'Description', dash(sw.description));
    fact(identity, 'Location', dash(sw.location));
    fact(identity, 'Contact', dash(sw.contact));

    health.replaceChildren();
    fact(health, 'Uptime', dash(sw.uptime));
    fact(
      health,
      'CPU',
      polled
        ? `${formatPercent(sw.cpu_1min, 0)} (1 min), ${formatPercent(sw.cpu_5min, 0)} (5 min)`
        : '—',
      polled ? meter(sw.cpu_5min) : null,
    );
    fact(
      health,
      'Memory',
      polled
        ? `${formatPercent(sw.mem_pct)} (${formatNumber(sw.mem_used_mb, 1)} MB used, ` +
            `${formatNumber(sw.mem_free_mb, 1)} MB free)`
        : '—',
      polled ? meter(sw.mem_pct) : null,
    );
    fact(health, 'Poll status', sw.poll_status);
    fact(health, 'Last poll', dash(sw.last_poll));
    const syslog = `${plural(sw.error_count, 'error')}, ${plural(sw.warning_count, 'warning')}`;
    fact(health, 'Syslog', syslog);
  }

  function showInterfaces() {
    const interfaces = sw.interfaces ?? [];
    const down = interfaces.filter((i) => interfaceState(i) === 'down').length;
    ifSummary.textContent =
      `${sw.interfaces_up} of ${interfaces.length} up` + (down ? `, ${down} down` : '');
    ifRows.replaceChildren(
      ...interfaces.map((iface) =>
        el(
          'tr',
          { class: `if-${interfaceState(iface)}`, dataset: { state: interfaceState(iface) } },
          el('td', { text: String(iface.index) }),
          el('td', { class: 'cell-name', text: iface.description }),
          el('td', { class: 'cell-admin', text: iface.admin_status }),
          el('td', { class: 'cell-oper', text: iface.oper_status }),
          el('td', { class: 'nowrap', text: formatSpeed(iface.speed_mbps) }),
          el('td', { class: 'num', text: formatNumber(iface.in_errors) }),
          el('td', { class: 'num', text: formatNumber(iface.out_errors) }),
          el('td', { class: 'num', text: formatNumber(iface.in_discards) }),
        ),
      ),
    );
    filterInterfaces();
  }

  function filterInterfaces() {
    const wanted = ifFilter.value;
    let shown = 0;
    for (const tr of ifRows.children) {
      tr.hidden = wanted !== 'all' && tr.dataset.state !== wanted;
      if (!tr.hidden) shown += 1;
    }
    const none = (sw?.interfaces ?? []).length === 0;
    ifTable.hidden = shown === 0;
    ifEmpty.hidden = shown !== 0;
    ifEmpty.textContent = none
      ? sw?.poll_status === 'unknown'
        ? 'Interfaces appear after the first poll.'
        : 'The switch reported no interfaces.'
      : 'No interface in this state.';
  }
  ifFilter.addEventListener('change', filterInterfaces);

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
          el('td', { class: 'nowrap', text: entry.timestamp || '—' }),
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
  }

  pollButton.addEventListener('click', async () => {
    pollButton.disabled = true;
    try {
      await api(`${path}/poll`, { method: 'POST' });
      showMessage(status, 'info', 'Polling…');
      for (const ms of FOLLOW_UP_MS) refresh.soon(ms);
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      pollButton.disabled = false;
    }
  });

  removeButton.addEventListener('click', async () => {
    const removed = await confirmAction({
      title: 'Remove switch',
      text: `Stop monitoring ${ip}? Its address and SNMP community are removed from the inventory.`,
      submitLabel: 'Remove',
      action: () => api(`/api/switches/${encodeURIComponent(ip)}`, { method: 'DELETE' }),
    });
    if (removed) window.location.hash = '#/switches';
  });

  const refresh = autoRefresh(panel, REFRESH_MS, reload, (err) => {
    showMessage(refreshError, 'error', `${ip}: ${err.message}`);
    if (err.status === 404) {
      // Removed meanwhile (or never there): nothing below is true any more.
      details.hidden = true;
      badge.hidden = true;
      lastText = null;
    }
  });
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
