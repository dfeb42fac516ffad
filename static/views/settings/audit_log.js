// Quelmo dashboard: the audit panel of the Settings area (administrators only).
//
// GET /api/audit?account=<name>&route=<text>&limit=<n> answers the newest entries first: every
// request that changed something, and every sign-in and sign-out. The account filter is the
// exact account name, the route filter any part of the path.

import { roleLabel } from '../../access.js';
import { api, el, formatTime, plural, showMessage } from '../../ui.js';

/** How many entries one reading shows. */
const LIMIT = 200;

const COLUMNS = ['Time', 'Account', 'Role', 'Address', 'Method', 'Route', 'Status', 'Note'];

function entryRow(entry) {
  const failed = Number(entry.status) >= 400;
  return el(
    'tr',
    { class: failed ? 'audit-failed' : '' },
    el('td', { class: 'nowrap', text: formatTime(entry.time) }),
    el('td', { class: 'cell-name', text: entry.account ?? '' }),
    el('td', { text: entry.role ? roleLabel(entry.role) : '—' }),
    el('td', { class: 'cell-mono', text: entry.ip ?? '' }),
    el('td', { text: entry.method ?? '' }),
    el('td', { class: 'cell-mono', text: entry.route ?? '' }),
    el('td', { class: 'cell-number', text: String(entry.status ?? '') }),
    el('td', { class: 'muted', text: entry.note ?? '' }),
  );
}

/** Appends the audit card to `container`; resolves once the first entries are shown. */
export async function renderAuditLog(container) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' }, id: 'audit-message' });
  const account = el('input', {
    type: 'search',
    name: 'account',
    id: 'audit-account',
    autocomplete: 'off',
    spellcheck: false,
    placeholder: 'every account',
  });
  const route = el('input', {
    type: 'search',
    name: 'route',
    id: 'audit-route',
    autocomplete: 'off',
    spellcheck: false,
    placeholder: '/api/users',
  });
  const refresh = el('button', { type: 'submit', class: 'button', id: 'audit-refresh', text: 'Refresh' });
  const count = el('span', { class: 'muted small', id: 'audit-count' });
  const rows = el('tbody');
  const table = el(
    'table',
    { class: 'table table-compact', id: 'audit-table' },
    el('thead', {}, el('tr', {}, COLUMNS.map((h) => el('th', { scope: 'col', text: h })))),
    rows,
  );
  const empty = el('p', { class: 'muted', id: 'audit-empty', hidden: true, text: 'No entries match.' });
  const form = el(
    'form',
    { class: 'toolbar', id: 'audit-filter' },
    el('label', { class: 'label-inline' }, 'Account', account),
    el('label', { class: 'label-inline' }, 'Route contains', route),
    refresh,
  );

  container.append(
    el(
      'div',
      { class: 'card', id: 'audit-card' },
      el('h2', {}, 'Audit log ', count),
      el('p', {
        class: 'muted',
        text:
          'Every change made through Quelmo and every sign-in and sign-out, newest first: who, ' +
          'from where, what and how the server answered. Settings changes name the fields ' +
          'changed, never their values.',
      }),
      form,
      status,
      el('div', { class: 'table-wrap' }, table),
      empty,
    ),
  );

  async function load() {
    const query = new URLSearchParams({ limit: String(LIMIT) });
    if (account.value.trim()) query.set('account', account.value.trim());
    if (route.value.trim()) query.set('route', route.value.trim());
    refresh.disabled = true;
    try {
      const { entries } = await api(`/api/audit?${query}`);
      showMessage(status, 'error', '');
      rows.replaceChildren(...entries.map(entryRow));
      table.hidden = entries.length === 0;
      empty.hidden = entries.length !== 0;
      count.textContent =
        entries.length >= LIMIT ? `(the newest ${LIMIT})` : `(${plural(entries.length, 'entry', 'entries')})`;
    } catch (err) {
      showMessage(status, 'error', `The audit log could not be read: ${err.message}`);
    } finally {
      refresh.disabled = false;
    }
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    load();
  });
  await load();
}
