// Quelmo dashboard: small pieces of page the diagnostic tools of the Tools area share (status
// lines, number fields, round-trip times, links to monitored switches, raw output).

import { el, formatNumber, switchHref } from '../../ui.js';

/** A status line under a tool's form, hidden until setStatus() gives it a text. */
export function statusLine(id) {
  return el('p', { class: 'message message-info tool-status', id, hidden: true, attrs: { role: 'status' } });
}

/**
 * Shows `text` in a status line; `busy` adds the spinner, `kind` ("info", "error", "success")
 * the look. An empty text hides the line.
 */
export function setStatus(line, text, { busy = false, kind = 'info' } = {}) {
  line.className = `message message-${kind} tool-status`;
  line.classList.toggle('busy', busy);
  line.textContent = text;
  line.hidden = !text;
}

/** A round-trip time in milliseconds as text ("0.42 ms"), "—" when there is none. */
export function formatMs(value) {
  if (value === null || value === undefined || !Number.isFinite(Number(value))) return '—';
  const n = Number(value);
  return `${formatNumber(n, n < 10 ? 2 : 1)} ms`;
}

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
