// Quelmo dashboard: the printable health report ("#/alerts/report") and the CSV download.
//
// The report is read once when the page opens: the switch list, statuses and error-level syslog
// entries of GET /api/report, completed with uptime, CPU and interface counts from
// GET /api/switches, and the active alerts of GET /api/alerts (which tell acknowledged ones). The print style sheet (quelmo.css, @media print) leaves out the shell and
// every control, so the browser's print command gives a clean page.

import { api, downloadFile, el, formatNumber, formatTime, notify } from '../../ui.js';
import { displayName, figureRead, statusBadge } from '../switch/switch_status.js';

/** A button that downloads the CSV export of all switches; a failure becomes a notice. */
export function csvButton() {
  const button = el('button', { type: 'button', class: 'button', text: 'Download CSV' });
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await downloadFile('/api/export/csv', 'quelmo.csv');
    } catch (err) {
      notify('error', `CSV export failed: ${err.message}`);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

const SYSLOG_COLUMNS = ['Switch', 'Severity', 'Message', 'Time'];
const REPORT_COLUMNS = [
  'Status',
  'Switch',
  'Address',
  'Uptime',
  'CPU 5 min',
  'Interfaces up',
  'Syslog errors',
  'Alarms',
];

export async function renderReport(panel) {
  panel.classList.add('report');
  panel.append(
    el(
      'div',
      { class: 'view-header no-print' },
      el('a', { href: '#/alerts', text: '← Alerts' }),
      el(
        'div',
        { class: 'toolbar' },
        el('button', {
          type: 'button',
          class: 'button button-primary',
          text: 'Print',
          on: { click: () => window.print() },
        }),
        csvButton(),
      ),
    ),
  );
  const [report, switches, alerts] = await Promise.all([
    api('/api/report'),
    api('/api/switches'),
    api('/api/alerts'),
  ]);
  const brief = new Map(switches.map((sw) => [sw.ip, sw]));
  const counts = { ok: 0, warning: 0, critical: 0 };
  for (const sw of report.switches) counts[sw.status] = (counts[sw.status] ?? 0) + 1;

  panel.append(
    el('h1', { text: 'Quelmo health report' }),
    el('p', { class: 'muted', text: `Generated ${formatTime(localNow())}` }),
    el(
      'div',
      { class: 'tiles', id: 'report-tiles' },
      tile('Online / OK', counts.ok, 'ok'),
      tile('Warnings', counts.warning, 'warning'),
      tile('Critical', counts.critical, 'critical'),
      tile('Active alerts', alerts.length, 'alerts'),
    ),
    el('h2', { text: 'Switches' }),
    report.switches.length === 0
      ? el('p', { class: 'muted', text: 'No switches are monitored.' })
      : el(
          'table',
          { class: 'table', id: 'report-switches' },
          el('thead', {}, el('tr', {}, REPORT_COLUMNS.map((h) => el('th', { text: h })))),
          el(
            'tbody',
            {},
            report.switches.map((sw) => switchRow(sw, brief.get(sw.ip))),
          ),
        ),
    el('h2', { text: 'Active alerts' }),
    alerts.length === 0
      ? el('p', { class: 'muted', text: 'No active alerts.' })
      : el(
          'ul',
          { class: 'report-alerts' },
          alerts.map((alert) =>
            el(
              'li',
              {},
              alert.subject || alert.key,
              alert.acknowledged === true ? el('em', { text: ' (acknowledged)' }) : null,
              ` — since ${formatTime(alert.fired_at)}`,
            ),
          ),
        ),
    el('h2', { text: 'Syslog errors' }),
    report.syslogs.length === 0
      ? el('p', { class: 'muted', text: 'No switch reports a syslog error.' })
      : el(
          'table',
          { class: 'table table-compact', id: 'report-syslogs' },
          el('thead', {}, el('tr', {}, SYSLOG_COLUMNS.map((h) => el('th', { text: h })))),
          el(
            'tbody',
            {},
            report.syslogs.map((entry) => {
              const sw = report.switches.find((s) => s.ip === entry.switch_ip);
              return el(
                'tr',
                {},
                el('td', { class: 'cell-name', text: sw?.hostname || entry.switch_ip }),
                el('td', { text: entry.severity }),
                el('td', { class: 'cell-message', text: entry.description }),
                el('td', { class: 'nowrap', text: entry.timestamp || '—' }),
              );
            }),
          ),
        ),
  );
}

function tile(label, value, kind) {
  return el(
    'div',
    { class: `tile tile-${kind}`, dataset: { tile: kind } },
    el('span', { class: 'tile-value', text: String(value) }),
    el('span', { class: 'tile-label', text: label }),
  );
}

function switchRow(sw, brief) {
  const pollStatus = brief?.poll_status;
  // Figures are known only from a good poll; a failed one leaves the record's defaults.
  const details = pollStatus === 'ok' ? brief : undefined;
  return el(
    'tr',
    { dataset: { ip: sw.ip } },
    el('td', {}, statusBadge(sw.status, pollStatus)),
    el('td', { class: 'cell-name', text: brief ? displayName(brief) : sw.hostname || sw.ip }),
    el('td', { text: sw.ip }),
    el('td', { text: details?.uptime || '—' }),
    el('td', { text: details && figureRead(details, 'cpu') ? `${formatNumber(details.cpu_5min)} %` : '—' }),
    el('td', {
      text: details ? `${details.interfaces_up} / ${details.interface_count}` : '—',
    }),
    el('td', { text: String(sw.error_count) }),
    el('td', { text: String(sw.alarm_count) }),
  );
}

/** The browser's local time as "YYYY-MM-DD HH:MM". */
function localNow() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}`
  );
}
