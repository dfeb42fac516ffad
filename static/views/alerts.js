// Quelmo dashboard: the Alerts area and the count of new alerts in the navigation.
//
// "#/alerts" lists the active alerts (GET /api/alerts, acknowledged ones marked), acknowledges
// one or all, and holds the daily report's actions: send it now, download the CSV, open the
// printable report ("#/alerts/report", views/report.js). Acknowledging and sending the report
// are for operators and administrators.
// The navigation badge shows how many active alerts nobody has acknowledged yet. Both are read
// again as soon as the live event stream reports a change of the alerts, periodically as a
// fallback, and the badge whenever this view has read the list.

import { canOperate } from '../access.js';
import { liveRefresh } from '../live.js';
import {
  api,
  el,
  formatTime,
  plural,
  showMessage,
  switchHref,
} from '../ui.js';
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

/** The switch address at the start of an event key ("10.0.0.5:if_down:Gi1/0/3"). */
function switchOfKey(key) {
  const colon = key.indexOf(':');
  return colon > 0 ? key.slice(0, colon) : '';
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
      el('div', { class: 'table-wrap' }, table),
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
    rows.replaceChildren(...alerts.map(alertRow));
    table.hidden = alerts.length === 0;
    empty.hidden = alerts.length !== 0;
  }

  function alertRow(alert) {
    const acknowledged = alert.acknowledged === true;
    const ip = switchOfKey(alert.key);
    return el(
      'tr',
      { class: acknowledged ? 'alert-acknowledged' : 'alert-new', dataset: { key: alert.key } },
      el(
        'td',
        {},
        el('div', { class: 'cell-name', text: alert.subject || alert.key }),
        el('div', { class: 'muted small', text: alert.key }),
      ),
      el('td', {}, ip ? el('a', { href: switchHref(ip), text: ip }) : '—'),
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
      showMessage(status, 'success', `Acknowledged: ${alert.subject || alert.key}`);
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
