// Quelmo dashboard: how a switch's status is shown, shared by the switch views and the report.

import { el } from '../../ui.js';

const STATUS_LABELS = { ok: 'OK', warning: 'Warning', critical: 'Critical' };

/** Sort rank of a status: the worst first when sorted in descending order. */
export function statusRank(overallStatus, pollStatus) {
  if (pollStatus === 'unknown') return 0;
  return { ok: 1, warning: 2, critical: 3 }[overallStatus] ?? 0;
}

/** The label of a switch's status; a switch never polled yet is "Pending", whatever else. */
export function statusLabel(overallStatus, pollStatus) {
  if (pollStatus === 'unknown') return 'Pending';
  return STATUS_LABELS[overallStatus] ?? String(overallStatus ?? '—');
}

/** Fills `badge` (a span) with a switch's status; `title` explains it on hover. */
export function setStatusBadge(badge, overallStatus, pollStatus, title = '') {
  const kind = pollStatus === 'unknown' ? 'pending' : overallStatus;
  const text = statusLabel(overallStatus, pollStatus);
  if (badge.textContent !== text) badge.textContent = text;
  badge.className = `badge status status-${kind}`;
  badge.title = title;
  badge.dataset.status = kind;
}

/** A new status badge. */
export function statusBadge(overallStatus, pollStatus, title = '') {
  const badge = el('span');
  setStatusBadge(badge, overallStatus, pollStatus, title);
  return badge;
}

/** The name to show for a switch: its host name once a poll has read it, else its address. */
export function displayName(sw) {
  return sw.poll_status === 'ok' && sw.hostname ? sw.hostname : sw.ip;
}

/** Why a poll did not give data, in words; "" after a good poll. */
export function pollProblem(sw) {
  const reason = sw.error_message ? `: ${sw.error_message}` : '.';
  if (sw.poll_status === 'timeout') return `The switch did not answer the last poll${reason}`;
  if (sw.poll_status === 'error') return `The last poll failed${reason}`;
  return '';
}

/**
 * Whether a record's CPU ("cpu") or memory ("mem") figure was read from the switch: the poller
 * names the MIB that answered in `cpu_source` / `mem_source`, null when none did. The figure is
 * then 0, which must read as unknown ("—"), never as an idle switch or a threshold state.
 * Records that do not carry the member at all are taken as read.
 */
export function figureRead(record, figure) {
  return record?.[`${figure}_source`] !== null;
}

/** The MIB a figure was read from, for tooltips; "" when unknown or not given. */
export function figureSource(record, figure) {
  return record?.[`${figure}_source`] ?? '';
}
