// Quelmo dashboard: small pieces of page the diagnostic tools of the Tools area share (fields,
// links to monitored switches, raw output, result tables, rows of hops); the card they sit in
// is tool_card.js.

import { el, switchHref } from '../../ui.js';

/** A labelled number field. */
export function numberField({ label, name, value, min, max, step = 1, width = 'narrow' }) {
  const input = el('input', {
    type: 'number',
    name,
    value: String(value),
    min: min === undefined ? undefined : String(min),
    max: max === undefined ? undefined : String(max),
    step: String(step),
    required: true,
    class: `input-${width}`,
  });
  return { input, label: el('label', { class: 'label-inline' }, label, input) };
}

/** A labelled text field. */
export function textField({ label, name, placeholder, required = true, type = 'text', autocomplete = 'off' }) {
  const input = el('input', { type, name, placeholder, required, autocomplete, spellcheck: false });
  return { input, label: el('label', { class: 'label-inline' }, label, input) };
}

/** A labelled check box. */
export function checkField({ label, name, checked = false }) {
  const input = el('input', { type: 'checkbox', name, checked });
  return { input, label: el('label', { class: 'label-check' }, input, label) };
}

/**
 * The mark of an address that is a monitored switch: a link to its page named after the
 * switch (and its location), or null when `info` is empty.
 */
export function monitoredSwitchMark(ip, info) {
  if (!info) return null;
  return el(
    'span',
    { class: 'monitored-switch' },
    el('span', { class: 'badge status-ok', text: 'monitored' }),
    ' ',
    el('a', { href: switchHref(ip), text: info.hostname || ip }),
    info.location ? el('span', { class: 'muted', text: ` · ${info.location}` }) : null,
  );
}

/** A collapsed block holding `text` as it is, under the title `summary`. */
export function rawDetails(summary, text, id) {
  return el(
    'details',
    { class: 'raw-output', id },
    el('summary', { text: summary }),
    el('pre', { class: 'console', text: text ?? '' }),
  );
}

/**
 * A row of a table of the hops to a destination: the hop's number, address and host name (a
 * dash when it has none but its address), then `cells`.
 */
export function hopRow(hop, ...cells) {
  return el(
    'tr',
    { dataset: { hop: String(hop.hop), ip: hop.ip } },
    el('td', { class: 'cell-number', text: String(hop.hop) }),
    el('td', { class: 'cell-mono', text: hop.ip }),
    el('td', { text: hop.hostname && hop.hostname !== hop.ip ? hop.hostname : '—' }),
    cells,
  );
}

/** A compact table with the header texts `columns`: { table, body (its tbody), wrap }. */
export function toolTable(id, columns) {
  const body = el('tbody');
  const table = el(
    'table',
    { class: 'table table-compact', id },
    el('thead', {}, el('tr', {}, columns.map((c) => el('th', { scope: 'col', text: c })))),
    body,
  );
  return { table, body, wrap: el('div', { class: 'table-wrap' }, table) };
}
