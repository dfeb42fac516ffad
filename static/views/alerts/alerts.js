// Quelmo dashboard: the Alerts area and the count of new alerts in the navigation.
//
// "#/alerts" lists the active alerts (GET /api/alerts, acknowledged ones marked), named by kind,
// detail and switch, filtered by switch, severity and state; it acknowledges one or all, and
// holds the daily report's actions: send it now, download the CSV, open the printable report
// ("#/alerts/report", report.js). Acknowledging and sending the report are for operators and
// administrators.
// The navigation badge shows how many active alerts nobody has acknowledged yet. Both are read
// again as soon as the live event stream reports a change of the alerts, periodically as a
// fallback, and the badge whenever this view has read the list.

import { canOperate } from '../../access.js';
import { liveRefresh } from '../../live.js';
import {
  api,
  el,
  formatTime,
  plural,
  showMessage,
  switchHref,
} from '../../ui.js';
import { csvButton, renderReport } from './report.js';

const LIST_REFRESH_MS = 10_000;
const BADGE_REFRESH_MS = 30_000;
const ALERT_COLUMNS = ['Alert', 'Switch', 'Since', 'State', ''];

export const alertsView = {
  render: (panel, context) =>
    context.path[0] === 'report' ? renderReport(panel) : renderAlerts(panel),
};

// ---------------------------------------------------------------------------------------------
// Navigation badge

let badge = null;

/** Alerts that nobody has acknowledged yet. */
function newAlerts(alerts) {
  return alerts.filter((alert) => alert.acknowledged !== true);
}

/** Shows the count of new alerts among `alerts` (the answer of GET /api/alerts). */
function showAlertCount(alerts) {
  if (!badge) return;
  const count = newAlerts(alerts).length;
  // No count, no text: the link reads as the area's name alone.
  badge.textContent = count === 0 ? '' : String(count);
  badge.title = `${plural(count, 'new alert')}`;
  badge.classList.remove('nav-count-failed');
  badge.hidden = count === 0;
}

/**
 * Adds the count of new alerts to the navigation link `link` and keeps it up to date. A failed
 * read marks the badge "!" with the error as its tooltip until the next read succeeds.
 */
export function watchAlertCount(link) {
  if (!link) return;
  badge = el('span', { class: 'nav-count', id: 'alert-count', hidden: true });
  link.append(badge);
  const refresh = liveRefresh(
    link,
    BADGE_REFRESH_MS,
    async () => showAlertCount(await api('/api/alerts')),
    (err) => {
      badge.textContent = '!';
      badge.title = `Alert count unavailable: ${err.message}`;
      badge.classList.add('nav-count-failed');
      badge.hidden = false;
    },
    // An alert fired, recovered or was acknowledged.
    { alerts: () => refresh.now() },
  );
}

// ---------------------------------------------------------------------------------------------
// Alert list

/** The filters of the list: the values an alert must have ('' for any). */
const filters = { switch: '', severity: '', state: '' };

const STATES = [
  ['', 'Any state'],
  ['new', 'New'],
  ['acknowledged', 'Acknowledged'],
];
const SEVERITIES = ['Critical', 'Error', 'Warning'];

function stateOf(alert) {
  return alert.acknowledged === true ? 'acknowledged' : 'new';
}

function passes(alert) {
  return (
    (!filters.switch || alert.switch_ip === filters.switch) &&
    (!filters.severity || alert.severity === filters.severity) &&
    (!filters.state || stateOf(alert) === filters.state)
  );
}

/**
 * What happened and where, in words: the subject the alert was raised with ("Interface Down —
 * sw1 / Gi1/0/3"), or one made of kind, switch and detail for an entry without one.
 */
function alertTitle(alert) {
  if (alert.subject) return alert.subject;
  const where = [alert.hostname || alert.switch_ip, alert.detail].filter(Boolean).join(' / ');
  return where ? `${alert.kind} — ${where}` : alert.kind;
}

async function renderAlerts(panel) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const refreshError = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });
  const rows = el('tbody');
  const table = el(
    'table',
    { class: 'table', id: 'alerts-table' },
    el('thead', {}, el('tr', {}, ALERT_COLUMNS.map((h) => el('th', { text: h })))),
    rows,
  );
  const empty = el(
    'div',
    { class: 'empty', id: 'alerts-empty', hidden: true },
    el('p', { text: 'No active alerts.' }),
    el('p', {
      class: 'muted',
      text:
        'An alert appears here when a switch stops answering its polls, or when a polled ' +
        'switch has an interface down, a syslog error, a CPU load above the threshold or an ' +
        'environmental alarm. E-mail delivery and thresholds are set under Settings.',
    }),
  );
  const switchFilter = el('select', { id: 'alert-filter-switch', attrs: { 'aria-label': 'Switch' } });
  const severityFilter = el(
    'select',
    { id: 'alert-filter-severity', attrs: { 'aria-label': 'Severity' } },
    el('option', { value: '', text: 'Any severity' }),
    SEVERITIES.map((s) => el('option', { value: s, text: s })),
  );
  const stateFilter = el(
    'select',
    { id: 'alert-filter-state', attrs: { 'aria-label': 'State' } },
    STATES.map(([value, label]) => el('option', { value, text: label })),
  );
  severityFilter.value = filters.severity;
  stateFilter.value = filters.state;
  const filterBar = el(
    'div',
    { class: 'toolbar', id: 'alert-filters' },
    switchFilter,
    severityFilter,
    stateFilter,
  );
  const noMatch = el('p', {
    class: 'muted',
    id: 'alerts-no-match',
    hidden: true,
    text: 'No alert matches the filters.',
  });
  for (const [select, name] of [
    [switchFilter, 'switch'],
    [severityFilter, 'severity'],
    [stateFilter, 'state'],
  ]) {
    select.addEventListener('change', () => {
      filters[name] = select.value;
      show();
    });
  }
  let current = [];

  const ackAll = el('button', {
    type: 'button',
    class: 'button',
    id: 'acknowledge-all',
    text: 'Acknowledge all',
    disabled: true,
    on: { click: onAcknowledgeAll },
  });

  panel.append(
    el(
      'div',
      { class: 'view-header' },
      el('h1', { text: 'Alerts' }),
      el('div', { class: 'toolbar' }, canOperate() ? ackAll : null),
    ),
    status,
    refreshError,
    // Above the list, which can be long.
    reportCard(status),
    el(
      'div',
      { class: 'card' },
      el('h2', { text: 'Active alerts' }),
      filterBar,
      el('div', { class: 'table-wrap' }, table),
      noMatch,
      empty,
    ),
  );

  let lastText = null;

  async function reload() {
    const alerts = await api('/api/alerts');
    showMessage(refreshError, 'error', '');
    showAlertCount(alerts);
    ackAll.disabled = alerts.length === 0;
    const text = JSON.stringify(alerts);
    if (text === lastText) return;
    lastText = text;
    current = alerts;
    fillSwitchFilter(alerts);
    show();
  }

  /** The switch filter offers the switches that have alerts, and keeps the choice made. */
  function fillSwitchFilter(alerts) {
    const names = new Map();
    for (const alert of alerts) {
      if (alert.switch_ip) names.set(alert.switch_ip, alert.hostname || alert.switch_ip);
    }
    if (filters.switch && !names.has(filters.switch)) names.set(filters.switch, filters.switch);
    switchFilter.replaceChildren(
      el('option', { value: '', text: 'Any switch' }),
      ...[...names].map(([ip, name]) =>
        el('option', { value: ip, text: name === ip ? ip : `${name} (${ip})` }),
      ),
    );
    switchFilter.value = filters.switch;
  }

  function show() {
    const shown = current.filter(passes);
    rows.replaceChildren(...shown.map(alertRow));
    table.hidden = shown.length === 0;
    filterBar.hidden = current.length === 0;
    noMatch.hidden = current.length === 0 || shown.length !== 0;
    empty.hidden = current.length !== 0;
  }

  function alertRow(alert) {
    const acknowledged = alert.acknowledged === true;
    const ip = alert.switch_ip;
    return el(
      'tr',
      {
        class: acknowledged ? 'alert-acknowledged' : 'alert-new',
        dataset: { key: alert.key, severity: alert.severity },
      },
      el(
        'td',
        {},
        el('div', { class: 'cell-name', text: alertTitle(alert) }),
        el('div', { class: 'muted small cell-kind', text: `${alert.severity} · ${alert.kind}` }),
      ),
      el(
        'td',
        {},
        ip ? el('a', { href: switchHref(ip), text: alert.hostname || ip }) : '—',
        ip && alert.hostname ? el('div', { class: 'muted small', text: ip }) : null,
      ),
      el('td', { class: 'nowrap', text: formatTime(alert.fired_at) }),
      el(
        'td',
        {},
        acknowledged
          ? el('span', {
              class: 'badge badge-muted',
              text: 'Acknowledged',
              title: `Acknowledged at ${formatTime(alert.ack_at)}`,
            })
          : el('span', { class: 'badge badge-critical', text: 'New' }),
        acknowledged ? el('div', { class: 'muted small', text: formatTime(alert.ack_at) }) : null,
      ),
      el(
        'td',
        { class: 'cell-actions' },
        acknowledged || !canOperate()
          ? null
          : el('button', {
              type: 'button',
              class: 'button button-small',
              text: 'Acknowledge',
              on: { click: (event) => onAcknowledge(alert, event.currentTarget) },
            }),
      ),
    );
  }

  async function onAcknowledge(alert, button) {
    button.disabled = true;
    try {
      // The key may hold slashes and any other character: it travels as one escaped segment.
      await api(`/api/alerts/${encodeURIComponent(alert.key)}/acknowledge`, { method: 'POST' });
      showMessage(status, 'success', `Acknowledged: ${alertTitle(alert)}`);
      await refresh.now();
    } catch (err) {
      showMessage(status, 'error', err.message);
      button.disabled = false;
    }
  }

  async function onAcknowledgeAll() {
    ackAll.disabled = true;
    try {
      await api('/api/alerts/acknowledge_all', { method: 'POST' });
      showMessage(status, 'success', 'All active alerts acknowledged.');
    } catch (err) {
      showMessage(status, 'error', err.message);
    }
    await refresh.now();
  }

  const refresh = liveRefresh(
    panel,
    LIST_REFRESH_MS,
    reload,
    (err) => showMessage(refreshError, 'error', `Alerts could not be read: ${err.message}`),
    { alerts: () => refresh.now() },
  );
}

// ---------------------------------------------------------------------------------------------
// Daily report actions

function reportCard(status) {
  const send = el('button', {
    type: 'button',
    class: 'button button-primary',
    id: 'send-report',
    text: 'Send report now',
  });
  send.addEventListener('click', async () => {
    send.disabled = true;
    try {
      await api('/api/report/send', { method: 'POST' });
      showMessage(
        status,
        'success',
        'The daily report is being sent to the recipients of the alert settings. ' +
          'If it does not arrive, the server log says why.',
      );
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      send.disabled = false;
    }
  });
  return el(
    'div',
    { class: 'card' },
    el('h2', { text: 'Daily report' }),
    el('p', {
      class: 'muted',
      text: 'Quelmo e-mails a health report of every switch each day at 08:00.',
    }),
    el(
      'div',
      { class: 'toolbar' },
      canOperate() ? send : null,
      csvButton(),
      el('a', { class: 'button', href: '#/alerts/report', text: 'Printable report' }),
    ),
  );
}
