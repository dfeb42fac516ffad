// Quelmo dashboard: the Switches area.
//
// "#/switches" is the overview: the summary tiles (GET /api/summary), the switch table
// (GET /api/switches, switch_list.js), adding and removing switches, polling one now and
// the poll interval (those changes for operators and administrators; a viewer sees the tiles
// and the table). "#/switches/<ip>" is the detail view of one switch
// (switch_detail.js, fetched on its first visit).
//
// The overview follows the live event stream: each finished poll updates its switch's row and
// the tiles at once. It also reads everything again every REFRESH_MS while the stream is not
// open (every minute while it is) and whenever the stream opens again. The sort and the filter
// survive every refresh and leaving the area.

import { OPERATORS_ONLY, allowWhen, canOperate } from '../../access.js';
import { isLive, liveRefresh } from '../../live.js';
import { api, confirmAction, el, showMessage } from '../../ui.js';
import { csvButton } from '../alerts/report.js';
import { snmpFields } from './snmp_fields.js';
import { SwitchList } from './switch_list.js';
import { displayName } from './switch_status.js';

export { addressSortKey } from './switch_list.js';

const REFRESH_MS = 10_000;
/**
 * After an add or a "poll now" while the stream is not open, extra reads catch the poll's
 * result before the next refresh.
 */
const FOLLOW_UP_MS = [2_000, 5_000];
const POLL_INTERVALS = [60, 120, 180, 240, 300];
/** The summary tiles: member of GET /api/summary, label. */
const TILES = [
  ['total', 'Switches'],
  ['pending', 'Pending'],
  ['ok', 'OK'],
  ['warning', 'Warning'],
  ['critical', 'Critical'],
  ['total_errors', 'Syslog errors'],
  ['total_alarms', 'Active alarms'],
  // The same count as the navigation badge: alerts nobody has acknowledged.
  ['new_alerts', 'New alerts'],
];

export const switchesView = {
  render: async (panel, context) => {
    if (context.path.length === 0) return renderOverview(panel);
    const { renderSwitchDetail } = await import('./switch_detail.js');
    return renderSwitchDetail(panel, context.path[0]);
  },
};

/** What the overview keeps while the user is elsewhere in the dashboard. */
const remembered = { sortKey: null, descending: false, filter: '', interval: '' };

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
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
      const link = key === 'new_alerts';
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
  // The profile names are offered only to those who may add a switch.
  let profiles = [];
  if (canOperate()) {
    try {
      profiles = await api('/api/snmp_profiles/names');
    } catch (err) {
      showMessage(status, 'error', `SNMP profiles could not be read: ${err.message}`);
    }
  }
  const credentials = snmpFields({ profiles });
  const addButton = el('button', {
    type: 'submit',
    class: 'button button-primary',
    text: 'Add switch',
  });
  const addForm = el(
    'form',
    { class: 'form-inline', id: 'add-switch-form' },
    el('label', {}, 'Address', ipInput),
    credentials.node,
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
  allowWhen(intervalSelect, canOperate(), OPERATORS_ONLY);

  // Switch table
  const filterInput = el('input', {
    type: 'search',
    id: 'switch-filter',
    placeholder: 'Filter by name, address, model, location…',
    value: remembered.filter,
    attrs: { 'aria-label': 'Filter switches' },
  });
  const list = new SwitchList({
    view: remembered,
    // A viewer's rows have no actions: polling and removing are for operators and up.
    actions: (current) => (canOperate() ? rowActions(current) : []),
    onChange: showCounts,
  });
  const table = list.table;

  /** The buttons of a row; `current()` gives its switch as last listed. */
  function rowActions(current) {
    return [
      el('button', {
        type: 'button',
        class: 'button button-small',
        text: 'Poll now',
        on: { click: (event) => onPollNow(current(), event.currentTarget) },
      }),
      el('button', {
        type: 'button',
        class: 'button button-small button-danger',
        text: 'Remove',
        on: { click: () => onRemove(current()) },
      }),
    ];
  }

  const count = el('span', { class: 'muted small', id: 'switches-count' });
  const noSwitches = el(
    'div',
    { class: 'empty', id: 'switches-empty', hidden: true },
    el('p', { text: 'No switches yet.' }),
    el('p', {
      class: 'muted',
      text: canOperate()
        ? 'Enter the address of a switch and its SNMP credentials under "Add a switch" and ' +
          'press "Add switch". Quelmo polls it at once and then at every poll interval.'
        : 'An operator or administrator adds the switches to monitor.',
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
    canOperate() ? el('div', { class: 'card' }, el('h2', { text: 'Add a switch' }), addForm) : null,
    el(
      'div',
      { class: 'card' },
      el(
        'div',
        { class: 'card-header' },
        el('h2', {}, 'Monitored switches ', count),
        filterInput,
      ),
      el('div', { class: 'table-wrap' }, table),
      noSwitches,
      noMatch,
    ),
  );

  /** The empty-list and no-match notes, and the count in the card's title. */
  function showCounts({ total, shown }) {
    const needle = remembered.filter.trim();
    noSwitches.hidden = total !== 0;
    table.hidden = total === 0 || shown === 0;
    filterInput.hidden = total === 0 && !needle;
    noMatch.hidden = total === 0 || shown !== 0;
    noMatch.textContent = `No switch matches "${needle}".`;
    count.textContent = total === 0 ? '' : needle ? `${shown} of ${total}` : `${total}`;
  }

  function showSummary(summary) {
    for (const [key, value] of tileValues) setText(value, String(summary[key] ?? '—'));
    setText(updated, `Updated ${summary.last_update}`);
  }

  async function reload() {
    const [summary, switches] = await Promise.all([api('/api/summary'), api('/api/switches')]);
    showMessage(refreshError, 'error', '');
    showSummary(summary);
    list.setSwitches(switches);
  }

  /** A poll just ended: its switch's row and the tiles show it at once. */
  function onPoll({ switch: sw, summary }) {
    if (!sw?.ip) return;
    if (summary) showSummary(summary);
    // A switch not listed yet (added elsewhere) comes with the full list.
    if (!list.updateSwitch(sw)) refresh.now();
  }

  function onAlerts({ new_alerts: fresh }) {
    if (Number.isFinite(fresh)) setText(tileValues.get('new_alerts'), String(fresh));
  }

  function followUp() {
    // While the stream is open, the poll's end arrives by itself.
    if (isLive()) return;
    for (const ms of FOLLOW_UP_MS) refresh.soon(ms);
  }

  filterInput.addEventListener('input', () => list.setFilter(filterInput.value));

  addForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const ip = ipInput.value.trim();
    const body = { ip, ...credentials.members() };
    addButton.disabled = true;
    try {
      const answer = await api('/api/switches', { method: 'POST', body });
      addForm.reset();
      credentials.sync();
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
        'Its address and SNMP credentials are removed from the inventory.',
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

  const refresh = liveRefresh(
    panel,
    REFRESH_MS,
    reload,
    (err) => showMessage(refreshError, 'error', `Switches could not be read: ${err.message}`),
    { poll: onPoll, alerts: onAlerts },
  );
  list.attach();
  await refresh.first;
}
