// Quelmo dashboard: the events settings (part of the Settings area): the syslog and trap
// receivers' ports, address and per-source limits, how long the timeline is kept, and the
// backups that configuration changes start; below them the receivers' counters.
//
// Reads GET /api/events/settings and saves with POST /api/events/settings (administrators),
// which answers the reason when it refuses a value; the counters come from GET /api/receivers.

import { isAdmin } from '../../access.js';
import { api, el, formatNumber, showMessage } from '../../ui.js';

const FIELDS = [
  { name: 'syslog_port', label: 'Syslog port (UDP)', kind: 'number', min: 0, max: 65535 },
  {
    name: 'trap_port',
    label: 'Trap port (UDP)',
    kind: 'number',
    min: 0,
    max: 65535,
    hint: 'The receivers below show the port each really listens on (syslog falls back to 5514 when 514 is taken); 0 takes any free port.',
  },
  {
    name: 'listen',
    label: 'Listen on address',
    kind: 'text',
    hint: '0.0.0.0 for every address of this machine.',
  },
  { name: 'rate_per_source', label: 'Messages per second from one switch', kind: 'number', min: 1, max: 100000 },
  {
    name: 'burst_per_source',
    label: 'Burst from one switch',
    kind: 'number',
    min: 1,
    max: 1000000,
    hint: 'Messages above the rate and the burst are dropped and counted.',
  },
  { name: 'retention_days', label: 'Keep events for (days)', kind: 'number', min: 1, max: 3650 },
  { name: 'max_size_mb', label: 'Largest database size (MB)', kind: 'number', min: 16, max: 1000000 },
  {
    name: 'change_backups',
    label: 'Back up a switch after its configuration changes',
    kind: 'checkbox',
  },
  {
    name: 'change_backup_quiet_s',
    label: 'Back up after a quiet time of (seconds)',
    kind: 'number',
    min: 0,
    max: 86400,
    hint: 'The backup waits until the switch has reported no change for this long.',
  },
];

const COUNTERS = [
  ['received', 'Received'],
  ['accepted', 'Accepted'],
  ['dropped_unknown', 'Dropped: not a known switch'],
  ['dropped_auth', 'Dropped: wrong community or user'],
  ['dropped_rate', 'Dropped: over the rate'],
  ['malformed', 'Malformed'],
  ['informs_acknowledged', 'Informs acknowledged'],
];

function makeInput(field, readOnly) {
  if (field.kind === 'checkbox') return el('input', { type: 'checkbox', name: field.name, disabled: readOnly });
  if (field.kind === 'text') return el('input', { type: 'text', name: field.name, autocomplete: 'off', spellcheck: false, readOnly });
  return el('input', {
    type: 'number',
    name: field.name,
    required: true,
    readOnly,
    attrs: { min: String(field.min), max: String(field.max), step: '1' },
  });
}

function counterTable(receivers) {
  const columns = [
    ['syslog', 'Syslog'],
    ['traps', 'Traps'],
  ];
  const state = (r) => (r?.running ? `Running on UDP ${r.port}` : 'Not running');
  return el(
    'table',
    { class: 'table table-compact', id: 'receiver-counters' },
    el('thead', {}, el('tr', {}, el('th', { text: '' }), columns.map(([, label]) => el('th', { scope: 'col', text: label })))),
    el(
      'tbody',
      {},
      el('tr', {}, el('th', { scope: 'row', text: 'State' }), columns.map(([key]) => el('td', { text: state(receivers[key]) }))),
      COUNTERS.map(([name, label]) =>
        el(
          'tr',
          {},
          el('th', { scope: 'row', text: label }),
          columns.map(([key]) => el('td', { class: 'num', text: name in (receivers[key] ?? {}) ? formatNumber(receivers[key][name]) : '—' })),
        ),
      ),
    ),
  );
}

/** Appends the events settings card to `container`; resolves once the settings are shown. */
export async function renderEventSettings(container) {
  const readOnly = !isAdmin();
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' }, id: 'event-settings-message' });
  const inputs = new Map(FIELDS.map((field) => [field, makeInput(field, readOnly)]));
  const saveButton = el('button', { type: 'submit', class: 'button button-primary', text: 'Save' });
  const form = el(
    'form',
    { class: 'form-stack settings-form', id: 'event-settings-form', hidden: true },
    FIELDS.map((field) => {
      const input = inputs.get(field);
      const hint = field.hint ? el('span', { class: 'hint', text: field.hint }) : null;
      return field.kind === 'checkbox'
        ? el('label', { class: 'label-check' }, input, el('span', { text: field.label }), hint)
        : el('label', {}, field.label, input, hint);
    }),
    readOnly ? null : el('div', { class: 'toolbar' }, saveButton),
  );
  const counters = el('div', { class: 'table-wrap', id: 'receiver-counters-wrap' });
  const refreshCounters = el('button', { type: 'button', class: 'button button-small', text: 'Refresh' });
  container.append(
    el(
      'div',
      { class: 'card', id: 'event-settings-card' },
      el('h2', { text: 'Events' }),
      el('p', {
        class: 'muted',
        text: 'Switches send their traps and syslog messages to these ports; the Events area shows them with the alerts, recoveries and backups.',
      }),
      status,
      form,
      el('div', { class: 'card-header' }, el('h3', { text: 'Receivers' }), refreshCounters),
      counters,
    ),
  );

  function fill(settings) {
    for (const [field, input] of inputs) {
      const value = settings[field.name];
      if (field.kind === 'checkbox') input.checked = value === true;
      else input.value = value === undefined || value === null ? '' : String(value);
    }
    form.hidden = false;
  }

  function collect() {
    const body = {};
    for (const [field, input] of inputs) {
      if (field.kind === 'checkbox') body[field.name] = input.checked;
      else if (field.kind === 'number') body[field.name] = Number(input.value);
      else body[field.name] = input.value.trim();
    }
    return body;
  }

  async function showCounters() {
    try {
      counters.replaceChildren(counterTable(await api('/api/receivers')));
    } catch (err) {
      counters.replaceChildren(el('p', { class: 'message message-error', text: `The receivers could not be read: ${err.message}` }));
    }
  }
  refreshCounters.addEventListener('click', showCounters);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    saveButton.disabled = true;
    try {
      const answer = await api('/api/events/settings', { method: 'POST', body: collect() });
      fill(answer && typeof answer === 'object' && 'syslog_port' in answer ? answer : await api('/api/events/settings'));
      showMessage(status, 'success', 'Events settings saved.');
      showCounters();
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      saveButton.disabled = false;
    }
  });

  const shown = showCounters();
  try {
    fill(await api('/api/events/settings'));
  } catch (err) {
    showMessage(status, 'error', `Events settings could not be read: ${err.message}`);
  }
  await shown;
}
