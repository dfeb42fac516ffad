// Quelmo dashboard: small pieces the views of the configuration history share (the switch's
// Versions tab, and the Changes and history settings cards of the Backups area).

import { onLive } from '../../live.js';
import { el } from '../../ui.js';

/** The backup methods by their value, as the server names them. */
export const METHOD_LABELS = { tftp: 'TFTP', ssh: 'SSH capture' };

/** "+3 −1": the lines a version added and removed, coloured. */
export function lineCounts(added, removed) {
  return el(
    'span',
    { class: 'line-counts' },
    el('span', { class: 'count-added', text: `+${added}` }),
    ' ',
    el('span', { class: 'count-removed', text: `−${removed}` }),
  );
}

/**
 * Calls `reload()` while `node` is on the page whenever the live stream reports a new
 * configuration version (of switch `ip`, or of any switch when `ip` is null), and when the stream
 * opens again (a version may have come meanwhile).
 */
export function reloadOnNewVersion(node, ip, reload) {
  onLive(node, {
    timeline: (data) => {
      const events = data?.events ?? [];
      if (events.some((e) => e.kind === 'config_version' && (ip === null || e.switch === ip))) reload();
    },
    open: () => reload(),
  });
}

/**
 * Runs `load` for a view whose answers may cross: an answer is handed to `show` only when no
 * later load started meanwhile, so a slow old answer never replaces a newer one.
 */
export function latestOnly(load, show) {
  let latest = 0;
  return async (...args) => {
    const mine = ++latest;
    const result = await load(...args);
    if (mine === latest) show(result);
  };
}
