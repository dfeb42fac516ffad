// Quelmo dashboard: the Changes card of the Backups area.
//
// Which switches' configurations changed in the last 24 hours or 7 days (GET /api/changes):
// one row per switch with the time of its latest version and the lines its versions in the
// range added and removed. For operators and up (who may read configurations), a row opens to
// what changed over the range: the comparison of the version before the first change with the
// latest one (GET /api/switch/<ip>/versions/diff), or, when the range holds the switch's first
// version, the latest text whole. Secrets are replaced by the server. The card is read again
// when the live stream reports a new version.

import { canOperate } from '../../access.js';
import { api, apiText, el, errorParagraph, switchHref } from '../../ui.js';
import { latestOnly, lineCounts, reloadOnNewVersion } from './history_parts.js';
import { diffView } from './switch_backups.js';

const RANGES = [
  { since: '24h', label: 'Last 24 hours' },
  { since: '7d', label: 'Last 7 days' },
];
const COLUMNS = ['Switch', 'Address', 'Time', 'Lines', ''];
/** The server sums the lines over the range's versions: a line changed twice counts twice. */
const LINES_TITLE = 'Lines added and removed by all versions in the range together';

/** Fills `card` with the Changes card; resolves once its first list is shown. */
export async function renderChanges(card) {
  let range = RANGES[0];
  /** The switches whose rows are open; they open again after each reload. */
  const open = new Set();
  const body = el('div');
  const rangeButtons = RANGES.map((r) =>
    el('button', {
      type: 'button',
      class: 'chip',
      text: r.label,
      attrs: { 'aria-pressed': String(r === range) },
      on: {
        click: () => {
          range = r;
          for (const [i, button] of rangeButtons.entries()) button.setAttribute('aria-pressed', String(RANGES[i] === range));
          reload();
        },
      },
    }),
  );
  card.replaceChildren(
    el('div', { class: 'card-header' }, el('h2', { text: 'Changes' }), el('div', { class: 'chips', attrs: { role: 'group', 'aria-label': 'Range' } }, rangeButtons)),
    body,
  );

  function show({ changes }) {
    if (!changes.length) {
      body.replaceChildren(el('p', { class: 'muted', id: 'changes-empty', text: `No configuration changed in the ${range.label.toLowerCase()}.` }));
      return;
    }
    const rows = el('tbody');
    for (const change of changes) rows.append(...changeRows(change));
    body.replaceChildren(
      el(
        'div',
        { class: 'table-wrap' },
        el(
          'table',
          { class: 'table table-compact', id: 'changes-table' },
          el('thead', {}, el('tr', {}, COLUMNS.map((h) => el('th', { scope: 'col', text: h, title: h === 'Lines' ? LINES_TITLE : undefined })))),
          rows,
        ),
      ),
    );
  }

  /** The row of a changed switch and the row below it that shows what changed, when open. */
  function changeRows(change) {
    const name = change.hostname && change.hostname !== 'Unknown' && change.hostname !== change.switch ? change.hostname : change.switch;
    const facts = [
      el('td', {}, el('a', { href: switchHref(change.switch), text: name })),
      el('td', { text: change.switch }),
      el('td', { class: 'nowrap', text: change.time }),
      el('td', { class: 'nowrap' }, lineCounts(change.added, change.removed)),
    ];
    if (!canOperate()) return [el('tr', { dataset: { ip: change.switch } }, facts, el('td'))];
    const detail = el('tr', { class: 'change-detail', hidden: true }, el('td', { attrs: { colspan: String(COLUMNS.length) } }));
    const toggle = el('button', { type: 'button', class: 'button button-small', attrs: { 'aria-expanded': 'false', 'aria-label': `What changed on ${name}` }, text: 'Show' });
    const setOpen = (opened) => {
      if (opened) open.add(change.switch);
      else open.delete(change.switch);
      toggle.setAttribute('aria-expanded', String(opened));
      toggle.textContent = opened ? 'Hide' : 'Show';
      detail.hidden = !opened;
      if (opened) showChange(change, detail.firstChild);
    };
    toggle.addEventListener('click', () => setOpen(detail.hidden));
    if (open.has(change.switch)) setOpen(true);
    return [
      el('tr', { dataset: { ip: change.switch } }, facts, el('td', { class: 'cell-actions' }, toggle)),
      detail,
    ];
  }

  const load = latestOnly(() => api(`/api/changes?since=${range.since}`), show);
  async function reload() {
    try {
      await load();
    } catch (err) {
      body.replaceChildren(errorParagraph(err.message));
    }
  }

  reloadOnNewVersion(card, null, reload);
  await reload();
}

/** Fills `cell` with what changed on a switch over the range. */
async function showChange(change, cell) {
  const path = `/api/switch/${encodeURIComponent(change.switch)}/versions`;
  cell.replaceChildren(el('p', { class: 'muted', text: 'Reading…' }));
  try {
    if (change.from === null) {
      const text = await apiText(`${path}/${encodeURIComponent(change.to)}`);
      cell.replaceChildren(
        el('p', { class: 'muted', text: 'No version of this switch before this range: its whole latest configuration is new.' }),
        el('pre', { class: 'console', text }),
      );
      return;
    }
    const query = new URLSearchParams({ from: change.from, to: change.to });
    cell.replaceChildren(diffView(await api(`${path}/diff?${query}`), { id: null, sameId: null }));
  } catch (err) {
    cell.replaceChildren(errorParagraph(err.message));
  }
}
