// Quelmo dashboard: the Backups area ("#/backups").
//
// Lists every configuration backup in the backup folder (GET /api/backups), newest first, with
// the switch it belongs to (matched against the inventory, GET /api/switches), its kind, time and
// size; filterable by switch. Above it, the switches whose configuration changed lately
// (changes.js); below, the daily run and the configuration history settings
// (history_settings.js). Each backup can be downloaded (GET /api/backup/<name>/download) or deleted
// after a confirmation (DELETE /api/backup/<name>/delete). The header tells where switches send
// their configuration (GET /api/backup_server). A viewer sees the list only; downloading (the
// text with its secrets replaced) is for operators and up, deleting and "Show secrets" for
// administrators.

import { allowWhen, canOperate, isAdmin } from '../../access.js';
import {
  api,
  confirmAction,
  downloadFile,
  el,
  errorParagraph,
  formatNumber,
  notify,
  plural,
  switchHref,
} from '../../ui.js';
import { renderChanges } from './changes.js';
import { renderHistorySettings } from './history_settings.js';
import { backupDownloadPath, showSecretsToggle } from './switch_backups.js';

/** "12.3 KB" style sizes. */
function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${formatNumber(bytes / 1024, 1)} KB`;
  return `${formatNumber(bytes / (1024 * 1024), 1)} MB`;
}

/** The inventory switch a backup file belongs to, and the label in its name. */
function ownerOf(filename, switches) {
  // The longest prefix wins, so 10.0.0.10's backups never go to 10.0.0.1.
  let best = null;
  for (const sw of switches) {
    const prefix = `${sw.ip.replaceAll('.', '_')}_`;
    if (filename.startsWith(prefix) && (!best || prefix.length > best.prefix.length)) {
      best = { sw, prefix };
    }
  }
  if (!best) return { sw: null, label: '' };
  const label = filename.slice(best.prefix.length).split('_')[0];
  return { sw: best.sw, label: ['running', 'scheduled'].includes(label) ? label : '' };
}

function serverNote(server) {
  const note = el(
    'p',
    { class: 'muted', id: 'backup-server' },
    `Switches send their configuration by TFTP to ${server.tftp_server}, UDP port ${server.tftp_port}. Files are kept in ${server.backup_dir}.`,
  );
  if (server.tftp_port !== 69) {
    note.append(
      ' Switches always send to port 69: forward UDP port 69 to ',
      el('strong', { text: String(server.tftp_port) }),
      ' on this host, or run Quelmo with the right to use port 69.',
    );
  }
  return note;
}

export const backupsView = {
  render: async (panel) => {
    const filter = el('select', { id: 'backup-filter', attrs: { 'aria-label': 'Switch' } });
    const count = el('span', { class: 'muted', id: 'backup-count' });
    const body = el('div');
    let raw = false;
    const card = el(
      'div',
      { class: 'card', id: 'backups-card' },
      el(
        'div',
        { class: 'card-header' },
        el('h2', {}, 'Backups ', count),
        el('div', { class: 'toolbar' }, showSecretsToggle('show-secrets', (checked) => (raw = checked)), filter),
      ),
      body,
    );
    panel.append(el('h1', { text: 'Backups' }));
    const [server, switches] = await Promise.all([
      api('/api/backup_server').catch(() => null),
      api('/api/switches').catch(() => []),
    ]);
    if (server) panel.append(serverNote(server));
    const changes = el('div', { class: 'card', id: 'changes-card' });
    panel.append(changes, card);
    renderChanges(changes).catch((err) => changes.append(errorParagraph(err.message)));
    const schedule = el('div', { class: 'card', id: 'schedule-card' }, el('h2', { text: 'Daily backup at 19:00' }));
    panel.append(schedule);
    api('/api/backup_schedule')
      .then((rows) => {
        if (!rows.length) {
          schedule.append(el('p', { class: 'muted', text: 'No switches in the inventory.' }));
          return;
        }
        schedule.append(
          el('p', { class: 'muted', text: 'Switches with a stored SSH login are backed up every day at 19:00; store one in the Backups tab of a switch.' }),
          el(
            'div',
            { class: 'table-wrap' },
            el(
              'table',
              { class: 'table table-compact', id: 'schedule-table' },
              el('thead', {}, el('tr', {}, ['Switch', 'Daily backup', 'Last backup'].map((h) => el('th', { scope: 'col', text: h })))),
              el(
                'tbody',
                {},
                rows.map((row) =>
                  el(
                    'tr',
                    { dataset: { ip: row.ip } },
                    el('td', {}, el('a', { href: switchHref(row.ip), text: row.hostname === row.ip || row.hostname === 'Unknown' ? row.ip : `${row.hostname} (${row.ip})` })),
                    el('td', {}, el('span', {
                      class: `badge ${row.has_creds ? 'status-ok' : 'badge-muted'}`,
                      text: row.has_creds ? `on (user ${row.username})` : 'off: no login stored',
                    })),
                    el('td', { text: row.last_backup }),
                  ),
                ),
              ),
            ),
          ),
        );
      })
      .catch((err) => schedule.append(errorParagraph(err.message)));
    const settings = el('div', { class: 'card', id: 'history-settings-card' });
    panel.append(settings);
    renderHistorySettings(settings).catch((err) => settings.append(errorParagraph(err.message)));

    let backups = [];

    function show() {
      const chosen = filter.value;
      const rows = backups
        .map((backup) => ({ backup, ...ownerOf(backup.filename, switches) }))
        .filter((row) => !chosen || (chosen === '-' ? !row.sw : row.sw?.ip === chosen));
      count.textContent = `(${plural(rows.length, 'file')})`;
      if (!backups.length) {
        body.replaceChildren(
          el(
            'div',
            { class: 'empty', id: 'backups-empty' },
            el('p', { text: 'No backups yet.' }),
            el('p', { text: 'Configuration backups of your switches appear here once they are taken.' }),
          ),
        );
        return;
      }
      body.replaceChildren(
        el(
          'div',
          { class: 'table-wrap' },
          el(
            'table',
            { class: 'table table-compact', id: 'backups-table' },
            el('thead', {}, el('tr', {}, ['Switch', 'Kind', 'Time', 'Size', 'File', ''].map((h) => el('th', { scope: 'col', text: h })))),
            el('tbody', {}, rows.map((row) => backupRow(row))),
          ),
        ),
      );
    }

    function backupRow({ backup, sw, label }) {
      const download = el('button', { type: 'button', class: 'button button-small', text: 'Download' });
      download.addEventListener('click', () =>
        downloadFile(backupDownloadPath(backup.filename, raw), backup.filename).catch((err) =>
          notify('error', err.message),
        ),
      );
      const remove = allowWhen(
        el('button', {
          type: 'button',
          class: 'button button-small button-danger',
          text: 'Delete',
          attrs: { 'aria-label': `Delete ${backup.filename}` },
        }),
        isAdmin(),
      );
      remove.addEventListener('click', async () => {
        const done = await confirmAction({
          title: 'Delete backup',
          text: `Delete ${backup.filename}? The file is removed from the backup folder for good.`,
          submitLabel: 'Delete',
          action: () => api(`/api/backup/${encodeURIComponent(backup.filename)}/delete`, { method: 'DELETE' }),
        });
        if (done) {
          notify('success', `${backup.filename} deleted.`);
          await load();
        }
      });
      return el(
        'tr',
        { dataset: { file: backup.filename } },
        el('td', {}, sw ? el('a', { href: switchHref(sw.ip), text: sw.hostname && sw.hostname !== 'Unknown' ? sw.hostname : sw.ip }) : '—'),
        el('td', { text: label || '—' }),
        el('td', { text: backup.timestamp }),
        el('td', { class: 'cell-number', text: formatSize(backup.size) }),
        el('td', { class: 'cell-mono', text: backup.filename }),
        el('td', { class: 'cell-actions' }, canOperate() ? [download, ' ', remove] : null),
      );
    }

    function fillFilter() {
      const chosen = filter.value;
      filter.replaceChildren(
        el('option', { value: '', text: 'All switches' }),
        ...switches.map((sw) =>
          el('option', { value: sw.ip, text: sw.hostname && sw.hostname !== 'Unknown' ? `${sw.hostname} (${sw.ip})` : sw.ip }),
        ),
        el('option', { value: '-', text: 'Files of no switch' }),
      );
      filter.value = chosen;
    }

    async function load() {
      try {
        backups = await api('/api/backups');
        show();
      } catch (err) {
        body.replaceChildren(errorParagraph(err.message));
      }
    }

    filter.addEventListener('change', show);
    fillFilter();
    await load();
  },
};
