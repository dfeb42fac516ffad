// Quelmo dashboard: the Switches area.
//
// "#/switches" is the overview: the summary tiles (GET /api/summary), the switch table
// (GET /api/switches), adding and removing switches, polling one now and the poll interval.
// "#/switches/<ip>" is the detail view of one switch (views/switch_detail.js).
//
// The overview refreshes itself every REFRESH_MS while the tab is visible. Rows are updated in
// place and keyed by address, so the chosen sort, the filter text, the focus and the scroll
// position survive every refresh; the sort and the filter also survive leaving the area.

import {
  api,
  autoRefresh,
  confirmAction,
  el,
  formatNumber,
  formatPercent,
  plural,
  showMessage,
  switchHref,
} from '../ui.js';
import { csvButton } from './report.js';
import { renderSwitchDetail } from './switch_detail.js';
import {
  displayName,
  pollProblem,
  setStatusBadge,
  statusBadge,
  statusLabel,
  statusRank,
} from './switch_status.js';

const REFRESH_MS = 10_000;
/** After an add or a "poll now", extra reads catch the poll's result before the next refresh. */
const FOLLOW_UP_MS = [2_000, 5_000];
const POLL_INTERVALS = [60, 120, 180, 240, 300];
/** The summary tiles: member of GET /api/summary, label. */
const TILES = [
  ['total', 'Switches'],
  ['ok', 'OK'],
  ['warning', 'Warning'],
  ['critical', 'Critical'],
  ['total_errors', 'Syslog errors'],
  ['total_alarms', 'Active alarms'],
  ['active_alerts', 'Active alerts'],
];

export const switchesView = {
  render: (panel, context) =>
    context.path.length > 0
      ? renderSwitchDetail(panel, context.path[0])
      : renderOverview(panel),
};

/** What the overview keeps while the user is elsewhere in the dashboard. */
const remembered = { sortKey: null, descending: false, filter: '', interval: '' };

// ---------------------------------------------------------------------------------------------
// Columns of the switch table

/** "1d 2h 3m 4s" -> seconds, for sorting; -1 when empty. */
function uptimeSeconds(text) {
  if (!text) return -1;
  const units = { d: 86400, h: 3600, m: 60, s: 1 };
  let total = 0;
  for (const [, number, unit] of String(text).matchAll(/(\d+)\s*([dhms])/g)) {
    total += Number(number) * units[unit];
  }
  return total;
}

/** An IPv4 address with every part zero-padded, so that text order is address order. */
export function addressSortKey(ip) {
  const parts = String(ip).split('.');
  if (parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p))) {
    return parts.map((p) => p.padStart(3, '0')).join('.');
  }
  return String(ip);
}

/** Figures are known only from a good poll; a failed one leaves the record's defaults. */
const polled = (sw) => sw.poll_status === 'ok';
const polledValue = (sw, value) => (polled(sw) ? value : -1);

/**
 * The columns: `sort(sw)` gives the value to sort by, `fill(td, sw)` fills a cell (first render
 * and every refresh; it must leave a cell that did not change untouched).
 */
const COLUMNS = [
  {
    key: 'status',
    label: 'Status',
    sort: (sw) => statusRank(sw.overall_status, sw.poll_status),
    fill: (td, sw) => {
      const badge = td.firstChild ?? td.appendChild(statusBadge());
      setStatusBadge(badge, sw.overall_status, sw.poll_status, pollProblem(sw));
    },
  },
  {
    key: 'hostname',
    label: 'Host name',
    sort: (sw) => displayName(sw).toLowerCase(),
    fill: (td, sw) => {
      const link = td.firstChild ?? td.appendChild(el('a', { href: switchHref(sw.ip) }));
      setText(link, displayName(sw));
      td.title = sw.description || '';
    },
  },
  {
    key: 'ip',
    label: 'Address',
    sort: (sw) => addressSortKey(sw.ip),
    fill: (td, sw) => setText(td, sw.ip),
  },
  {
    key: 'uptime',
    label: 'Uptime',
    sort: (sw) => uptimeSeconds(sw.uptime),
    fill: (td, sw) => setText(td, sw.uptime || '—'),
  },
  {
    key: 'cpu',
    label: 'CPU',
    sort: (sw) => polledValue(sw, sw.cpu_5min),
    fill: (td, sw) => {
      // The 5-minute load is the one the High CPU alert watches.
      setText(td, polled(sw) ? formatPercent(sw.cpu_5min, 0) : '—');
      td.title = polled(sw) ? `1 min: ${sw.cpu_1min} %, 5 min: ${sw.cpu_5min} %` : '';
    },
  },
  {
    key: 'memory',
    label: 'Memory',
    sort: (sw) => polledValue(sw, sw.mem_pct),
    fill: (td, sw) => {
      setText(td, polled(sw) ? formatPercent(sw.mem_pct) : '—');
      td.title = polled(sw)
        ? `${formatNumber(sw.mem_used_mb, 1)} MB used, ${formatNumber(sw.mem_free_mb, 1)} MB free`
        : '';
    },
  },
  {
    key: 'interfaces',
    label: 'Interfaces',
    sort: (sw) => polledValue(sw, sw.interfaces_up),
    fill: (td, sw) => {
      setText(td, polled(sw) ? `${sw.interfaces_up} / ${sw.interface_count}` : '—');
      td.title = polled(sw) ? `${sw.interfaces_up} of ${sw.interface_count} interfaces up` : '';
    },
  },
  {
    key: 'errors',
    label: 'Errors',
    sort: (sw) => sw.error_count,
    fill: (td, sw) => {
      setText(td, String(sw.error_count));
      td.classList.toggle('cell-bad', sw.error_count > 0);
      const warnings = plural(sw.warning_count, 'warning');
      td.title = `${plural(sw.error_count, 'syslog error')}, ${warnings}`;
    },
  },
  {
    key: 'alarms',
    label: 'Alarms',
    sort: (sw) => sw.alarm_count,
    fill: (td, sw) => {
      setText(td, String(sw.alarm_count));
      td.classList.toggle('cell-bad', sw.alarm_count > 0);
    },
  },
  {
    key: 'last_poll',
    label: 'Last poll',
    sort: (sw) => sw.last_poll || '',
    fill: (td, sw) => {
      setText(td, shortTime(sw.last_poll) || 'Not yet');
      td.title = sw.last_poll || '';
    },
  },
];

/** "2024-05-01 08:00:00" -> "08:00:00" when that is today, unchanged otherwise. */
function shortTime(text) {
  if (!text) return '';
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const today = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())} `;
  return text.startsWith(today) ? text.slice(today.length) : text;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function compareValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return String(a).localeCompare(String(b));
}

/** Whether a switch matches the filter text (lower case, trimmed). */
function matches(sw, needle) {
  if (!needle) return true;
  const haystack = [
    displayName(sw),
    sw.ip,
    sw.description,
    sw.location,
    sw.contact,
    statusLabel(sw.overall_status, sw.poll_status),
  ]
    .join('\n')
    .toLowerCase();
  return haystack.includes(needle);
}

// ---------------------------------------------------------------------------------------------
// Overview

async function renderOverview(panel) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const refreshError = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });

  // Summary tiles
  const tileValues = new Map();
  const tiles = el(
    'div',
    { class: 'tiles', id: 'summary-tiles' },
    TILES.map(([key, label]) => {
      const value = el('span', { class: 'tile-value', text: '…' });
      tileValues.set(key, value);
      // The alerts tile leads to the list of alerts.
      const link = key === 'active_alerts';
      return el(
        link ? 'a' : 'div',
        { class: `tile tile-${key}`, dataset: { tile: key }, href: link ? '#/alerts' : null },
        value,
        el('span', { class: 'tile-label', text: label }),
      );
    }),
  );
  const updated = el('p', { class: 'muted small', id: 'summary-updated' });

  // Add form
  const ipInput = el('input', {
    name: 'ip',
    required: true,
    autocomplete: 'off',
    spellcheck: false,
    placeholder: '10.0.0.2',
  });
  const communityInput = el('input', {
    type: 'password',
    name: 'community',
    autocomplete: 'new-password',
    placeholder: 'public',
  });
  const addButton = el('button', {
    type: 'submit',
    class: 'button button-primary',
    text: 'Add switch',
  });
  const addForm = el(
    'form',
    { class: 'form-inline', id: 'add-switch-form' },
    el('label', {}, 'Address', ipInput),
    el('label', {}, 'SNMP v2c community', communityInput),
    addButton,
  );

  // Poll interval
  const intervalSelect = el(
    'select',
    { name: 'interval', id: 'poll-interval' },
    el('option', { value: '', text: 'Choose…', disabled: true }),
    POLL_INTERVALS.map((s) => el('option', { value: String(s), text: `every ${s / 60} min` })),
  );
  intervalSelect.value = remembered.interval;

  // Switch table
  const filterInput = el('input', {
    type: 'search',
    id: 'switch-filter',
    placeholder: 'Filter by name, address, location…',
    value: remembered.filter,
    attrs: { 'aria-label': 'Filter switches' },
  });
  const headerCells = COLUMNS.map((column) =>
    el(
      'th',
      { dataset: { column: column.key } },
      el(
        'button',
        { type: 'button', class: 'th-sort', on: { click: () => onSort(column.key) } },
        column.label,
        el('span', { class: 'sort-mark', attrs: { 'aria-hidden': 'true' } }),
      ),
    ),
  );
  const tbody = el('tbody');
  const table = el(
    'table',
    { class: 'table table-switches', id: 'switches-table' },
    el('thead', {}, el('tr', {}, headerCells, el('th', { text: '' }))),
    tbody,
  );
  const noSwitches = el(
    'div',
    { class: 'empty', id: 'switches-empty', hidden: true },
    el('p', { text: 'No switches yet.' }),
    el('p', {
      class: 'muted',
      text:
        'Enter the address of a switch and its SNMP v2c community under "Add a switch" and ' +
        'press "Add switch". Quelmo polls it at once and then at every poll interval.',
    }),
  );
  const noMatch = el('p', { class: 'empty muted', hidden: true });

  panel.append(
    el(
      'div',
      { class: 'view-header' },
      el('h1', { text: 'Switches' }),
      el(
        'div',
        { class: 'toolbar' },
        el('label', { class: 'label-inline' }, 'Poll', intervalSelect),
        csvButton(),
      ),
    ),
    status,
    refreshError,
    tiles,
    updated,
    el('div', { class: 'card' }, el('h2', { text: 'Add a switch' }), addForm),
    el(
      'div',
      { class: 'card' },
      el(
        'div',
        { class: 'card-header' },
        el('h2', { text: 'Monitored switches' }),
        filterInput,
      ),
      el('div', { class: 'table-wrap' }, table),
      noSwitches,
      noMatch,
    ),
  );

  /** Rows by switch address: { tr, cells, sw }. */
  const rows = new Map();
  /** Addresses in the monitor's order, as last read. */
  let inventoryOrder = [];

  function rowFor(sw) {
    let row = rows.get(sw.ip);
    if (!row) {
      const cells = COLUMNS.map((column) => el('td', { class: `cell-${column.key}` }));
      const actions = el(
        'td',
        { class: 'cell-actions' },
        el('button', {
          type: 'button',
          class: 'button button-small',
          text: 'Poll now',
          on: { click: (event) => onPollNow(row.sw, event.currentTarget) },
        }),
        el('button', {
          type: 'button',
          class: 'button button-small button-danger',
          text: 'Remove',
          on: { click: () => onRemove(row.sw) },
        }),
      );
      row = { tr: el('tr', { dataset: { ip: sw.ip } }, cells, actions), cells, sw };
      rows.set(sw.ip, row);
    }
    row.sw = sw;
    COLUMNS.forEach((column, i) => column.fill(row.cells[i], sw));
    row.tr.className = `row-${sw.poll_status === 'unknown' ? 'pending' : sw.overall_status}`;
    return row;
  }

  /** Puts the rows in the chosen order and shows those that match the filter. */
  function arrange() {
    let order = inventoryOrder.map((ip) => rows.get(ip));
    const column = COLUMNS.find((c) => c.key === remembered.sortKey);
    if (column) {
      const sign = remembered.descending ? -1 : 1;
      order = order
        .map((row, position) => ({ row, key: column.sort(row.sw), position }))
        .sort((a, b) => sign * compareValues(a.key, b.key) || a.position - b.position)
        .map((entry) => entry.row);
    }
    const current = Array.from(tbody.children);
    if (order.length !== current.length || order.some((row, i) => row.tr !== current[i])) {
      tbody.append(...order.map((row) => row.tr));
    }

    const needle = remembered.filter.trim().toLowerCase();
    let shown = 0;
    for (const row of order) {
      const visible = matches(row.sw, needle);
      row.tr.hidden = !visible;
      if (visible) shown += 1;
    }
    noSwitches.hidden = order.length !== 0;
    table.hidden = order.length === 0;
    filterInput.hidden = order.length === 0 && !needle;
    noMatch.hidden = order.length === 0 || shown !== 0;
    noMatch.textContent = `No switch matches "${remembered.filter.trim()}".`;

    for (const th of headerCells) {
      const sorted = th.dataset.column === remembered.sortKey;
      th.setAttribute(
        'aria-sort',
        sorted ? (remembered.descending ? 'descending' : 'ascending') : 'none',
      );
      const mark = remembered.descending ? '▼' : '▲';
      th.querySelector('.sort-mark').textContent = sorted ? mark : '';
    }
  }

  function showSwitches(switches) {
    const seen = new Set();
    for (const sw of switches) {
      rowFor(sw);
      seen.add(sw.ip);
    }
    for (const [ip, row] of rows) {
      if (!seen.has(ip)) {
        row.tr.remove();
        rows.delete(ip);
      }
    }
    inventoryOrder = switches.map((sw) => sw.ip);
    arrange();
  }

  function showSummary(summary) {
    for (const [key, value] of tileValues) setText(value, String(summary[key] ?? '—'));
    setText(updated, `Updated ${summary.last_update}`);
  }

  async function reload() {
    const [summary, switches] = await Promise.all([api('/api/summary'), api('/api/switches')]);
    showMessage(refreshError, 'error', '');
    showSummary(summary);
    showSwitches(switches);
  }

  function followUp() {
    for (const ms of FOLLOW_UP_MS) refresh.soon(ms);
  }

  function onSort(key) {
    if (remembered.sortKey === key) {
      remembered.descending = !remembered.descending;
    } else {
      remembered.sortKey = key;
      remembered.descending = false;
    }
    arrange();
  }

  filterInput.addEventListener('input', () => {
    remembered.filter = filterInput.value;
    arrange();
  });

  addForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const ip = ipInput.value.trim();
    const body = { ip };
    // An empty community field means the default community, "public".
    if (communityInput.value !== '') body.community = communityInput.value;
    addButton.disabled = true;
    try {
      const answer = await api('/api/switches', { method: 'POST', body });
      addForm.reset();
      showMessage(status, 'success', `Switch ${answer.ip} added; its first poll is under way.`);
      await refresh.now();
      followUp();
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      addButton.disabled = false;
    }
  });

  async function onPollNow(sw, button) {
    button.disabled = true;
    try {
      await api(`/api/switch/${encodeURIComponent(sw.ip)}/poll`, { method: 'POST' });
      showMessage(status, 'info', `Polling ${sw.ip}…`);
      followUp();
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      button.disabled = false;
    }
  }

  async function onRemove(sw) {
    const name = displayName(sw) === sw.ip ? sw.ip : `${displayName(sw)} (${sw.ip})`;
    const removed = await confirmAction({
      title: 'Remove switch',
      text:
        `Stop monitoring ${name}? ` +
        'Its address and SNMP community are removed from the inventory.',
      submitLabel: 'Remove',
      action: () => api(`/api/switches/${encodeURIComponent(sw.ip)}`, { method: 'DELETE' }),
    });
    if (!removed) return;
    showMessage(status, 'success', `Switch ${sw.ip} removed.`);
    await refresh.now();
  }

  // The interval in force, so the selector shows it from the start.
  api('/api/config/polling')
    .then((answer) => {
      if (!remembered.interval || intervalSelect.value === '') {
        remembered.interval = String(answer.interval);
        intervalSelect.value = remembered.interval;
      }
    })
    // Without it the selector stays on "Choose…"; the table's refresh reports lost contact.
    .catch(() => {});

  intervalSelect.addEventListener('change', async () => {
    const interval = Number(intervalSelect.value);
    intervalSelect.disabled = true;
    try {
      const answer = await api('/api/config/polling', { method: 'POST', body: { interval } });
      remembered.interval = String(answer.interval);
      showMessage(
        status,
        'success',
        `Switches are now polled every ${answer.interval} seconds (60 again after a restart).`,
      );
    } catch (err) {
      intervalSelect.value = remembered.interval;
      showMessage(status, 'error', err.message);
    } finally {
      intervalSelect.disabled = false;
    }
  });

  const refresh = autoRefresh(panel, REFRESH_MS, reload, (err) =>
    showMessage(refreshError, 'error', `Switches could not be read: ${err.message}`),
  );
  await refresh.first;
}
