// Quelmo dashboard: the Events area ("#/events"): the timeline of what the switches said
// (traps, syslog) and what Quelmo did (alerts, recoveries, configuration changes, backups),
// with a note on where switches send to. The filters live in the URL hash
// ("#/events/severity=3&q=link"), so a filtered view can be shared as a link; they are written
// there with replaceState, which does not make the shell draw the area again.

import { el } from '../../ui.js';
import { renderReceiverNote } from './event_setup_help.js';
import { filtersFromParams, filtersToParams, renderEventTimeline } from './event_timeline.js';

const HASH_PREFIX = '#/events';

function filtersOfHash() {
  const hash = window.location.hash;
  const rest = hash.startsWith(`${HASH_PREFIX}/`) ? hash.slice(HASH_PREFIX.length + 1) : '';
  return filtersFromParams(new URLSearchParams(rest));
}

function writeHash(filters) {
  const params = filtersToParams(filters).toString();
  history.replaceState(null, '', params ? `${HASH_PREFIX}/${params}` : HASH_PREFIX);
}

export const eventsView = {
  render: async (panel) => {
    panel.append(el('h1', { text: 'Events' }));
    const timeline = el('div', { class: 'card', id: 'events-card' });
    const note = el('div');
    panel.append(note, timeline);
    renderReceiverNote(note);
    await renderEventTimeline(timeline, { filters: filtersOfHash(), onFiltersChange: writeHash }).first;
  },
};
