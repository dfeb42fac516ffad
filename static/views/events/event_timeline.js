// Quelmo dashboard: the events timeline, one component for the Events area and the Events tab
// of a switch.
//
// Reads pages of GET /api/events/history (newest first; "Load older" follows the answer's
// "next"), filtered by switch, kind, severity (at most), search words and a time range. New
// events arrive through the page's one live stream (live.js, "timeline" events): those that
// match the filters go to the top at their place in time, unless the user paused the live
// updates, in which case they wait and are counted until the pause ends. When the stream opens
// again, the first page is read again so that nothing stored meanwhile is missed.
//
// The server has no filter for events of Quelmo itself (those without a switch); that choice
// is applied here to each page read, reading on while a page holds none of them.

import { onLive } from '../../live.js';
import { api, el, errorParagraph, formatNumber, plural, showMessage, switchHref } from '../../ui.js';

export const EVENT_KINDS = [
  { id: 'syslog', label: 'Syslog' },
  { id: 'trap', label: 'Trap' },
  { id: 'alert', label: 'Alert' },
  { id: 'recovery', label: 'Recovery' },
  { id: 'config_change', label: 'Config change' },
  { id: 'config_version', label: 'New config version' },
  { id: 'backup', label: 'Backup' },
];

/** Names of the syslog severities, 0 (most severe) to 7. */
export const SEVERITY_NAMES = ['Emergency', 'Alert', 'Critical', 'Error', 'Warning', 'Notice', 'Informational', 'Debug'];

/** The switch filter's value for events of Quelmo itself. */
export const QUELMO_ITSELF = '-';

const PAGE_SIZE = 100;
/** Rows kept on the page; live events beyond this push the oldest out. */
const MAX_ROWS = 2000;
/** Pages read at most per click while looking for events of Quelmo itself. */
const MAX_SELF_PAGES = 10;
/** Events held back at most while paused; beyond, the first page is read again on resume. */
const MAX_PENDING = 1000;

const COLUMNS = ['Time', 'Switch', 'Kind', 'Severity', 'Text', ''];

/** The filters as URL parameters (only those set), and back. */
export function filtersToParams(filters) {
  const params = new URLSearchParams();
  if (filters.switch) params.set('switch', filters.switch);
  if (filters.kinds?.length) params.set('kind', filters.kinds.join(','));
  if (filters.severity !== undefined && filters.severity !== '') params.set('severity', String(filters.severity));
  for (const name of ['q', 'since', 'until']) if (filters[name]) params.set(name, filters[name]);
  return params;
}

export function filtersFromParams(params) {
  const severity = params.get('severity') ?? '';
  return {
    switch: params.get('switch') ?? '',
    kinds: (params.get('kind') ?? '').split(',').filter((k) => EVENT_KINDS.some((known) => known.id === k)),
    severity: /^[0-7]$/.test(severity) ? severity : '',
    q: params.get('q') ?? '',
    since: params.get('since') ?? '',
    until: params.get('until') ?? '',
  };
}

/** The letter and digit runs of `text`, lower case: how the server's search splits texts. */
function tokens(text) {
  return String(text).toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
}

/** Whether every search word's tokens appear one after another in `text`, as the server matches. */
function matchesWords(text, words) {
  const haystack = tokens(text);
  return words
    .split(/\s+/)
    .map(tokens)
    .filter((phrase) => phrase.length)
    .every((phrase) =>
      haystack.some((_, start) => phrase.every((token, i) => haystack[start + i] === token)),
    );
}

/** Whether a live event belongs on the page with `filters` (the switch already applied). */
function matchesFilters(event, filters) {
  if (filters.kinds.length && !filters.kinds.includes(event.kind)) return false;
  if (filters.severity !== '' && event.severity > Number(filters.severity)) return false;
  // "YYYY-MM-DD HH:MM:SS.mmm" against "YYYY-MM-DDTHH:MM": the same order as text.
  const time = String(event.time);
  if (filters.since && time < filters.since.replace('T', ' ')) return false;
  if (filters.until && time >= filters.until.replace('T', ' ')) return false;
  return !filters.q || matchesWords(event.text, filters.q);
}

function severityBadge(severity) {
  const name = SEVERITY_NAMES[severity] ?? String(severity);
  // The shared colours follow the switches' 1-to-8 numbering of the same scale.
  return el('span', { class: `badge sev sev-${Number(severity) + 1}`, text: name });
}

function kindBadge(kind) {
  const label = EVENT_KINDS.find((k) => k.id === kind)?.label ?? kind;
  return el('span', { class: `badge kind kind-${kind}`, text: label });
}

/**
 * Appends the timeline to `container` and reads its first page. `switchIp`, when given, fixes
 * the switch (no switch filter is shown). `filters` are the first filters (filtersFromParams);
 * `onFiltersChange(filters)` is called each time the user applies others.
 */
export function renderEventTimeline(container, { switchIp = null, filters: initial = {}, onFiltersChange = null } = {}) {
  let filters = { ...filtersFromParams(new URLSearchParams()), ...initial };
  /** Switch addresses and their names, for the Switch column and the switch filter. */
  const names = new Map();

  // Filters
  const switchSelect = el(
    'select',
    { name: 'switch', id: 'events-switch', attrs: { 'aria-label': 'Switch' } },
    el('option', { value: '', text: 'All switches and Quelmo' }),
    el('option', { value: QUELMO_ITSELF, text: 'Quelmo itself' }),
  );
  const kindBoxes = EVENT_KINDS.map((kind) =>
    el('input', { type: 'checkbox', name: 'kind', value: kind.id, checked: filters.kinds.includes(kind.id) }),
  );
  const severitySelect = el(
    'select',
    { name: 'severity', id: 'events-severity', attrs: { 'aria-label': 'Severity at most' } },
    el('option', { value: '', text: 'Any severity' }),
    SEVERITY_NAMES.map((name, n) => el('option', { value: String(n), text: n === 7 ? name : `${name} or worse` })),
  );
  severitySelect.value = filters.severity;
  if (filters.switch === QUELMO_ITSELF) switchSelect.value = QUELMO_ITSELF;
  const search = el('input', {
    type: 'search',
    name: 'q',
    id: 'events-search',
    value: filters.q,
    placeholder: 'Search words…',
    attrs: { 'aria-label': 'Search words' },
  });
  const since = el('input', { type: 'datetime-local', name: 'since', id: 'events-since', value: filters.since });
  const until = el('input', { type: 'datetime-local', name: 'until', id: 'events-until', value: filters.until });
  const form = el(
    'form',
    { class: 'event-filters', id: 'event-filters' },
    switchIp ? null : el('label', {}, 'Switch', switchSelect),
    el(
      'fieldset',
      { class: 'event-kinds' },
      el('legend', { text: 'Kinds' }),
      EVENT_KINDS.map((kind, i) => el('label', { class: 'label-check' }, kindBoxes[i], kind.label)),
    ),
    el('label', {}, 'Severity', severitySelect),
    el('label', {}, 'Search', search),
    el('label', {}, 'From', since),
    el('label', {}, 'Until', until),
    el(
      'div',
      { class: 'toolbar' },
      el('button', { type: 'submit', class: 'button button-primary', text: 'Apply' }),
      el('button', { type: 'reset', class: 'button', text: 'Clear' }),
    ),
  );

  // Live updates
  const pauseButton = el('button', {
    type: 'button',
    class: 'button',
    id: 'events-pause',
    text: 'Pause live updates',
    attrs: { 'aria-pressed': 'false' },
  });
  const pendingNote = el('span', { class: 'muted', id: 'events-pending', attrs: { role: 'status' } });

  // Table
  const rows = el('tbody');
  const table = el(
    'table',
    { class: 'table table-compact', id: 'events-table', hidden: true },
    el('thead', {}, el('tr', {}, COLUMNS.map((h) => el('th', { scope: 'col', text: h })))),
    rows,
  );
  const message = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' }, id: 'events-message' });
  const empty = el('div', { class: 'empty', hidden: true, id: 'events-empty' });
  const olderButton = el('button', { type: 'button', class: 'button', id: 'events-older', text: 'Load older', hidden: true });
  const loadingNote = el('p', { class: 'muted', text: 'Loading events…' });

  container.append(
    form,
    el('div', { class: 'toolbar event-live' }, pauseButton, pendingNote),
    message,
    loadingNote,
    el('div', { class: 'table-wrap' }, table),
    empty,
    el('div', { class: 'toolbar' }, olderButton),
  );

  /** Ids of the events shown; the rows are kept in id order, newest first. */
  const shown = new Set();
  let next = null;
  let generation = 0;
  let paused = false;
  let pending = [];
  let pendingOverflow = false;
  /** Live events shown while the first page was being read: they may be newer than its answer. */
  let liveDuringLoad = [];
  let firstPageUnderway = false;

  const switchFilter = () => switchIp ?? filters.switch;
  const selfOnly = () => switchFilter() === QUELMO_ITSELF;

  function queryText(cursor) {
    const params = filtersToParams({ ...filters, switch: selfOnly() ? '' : switchFilter() });
    params.set('limit', String(PAGE_SIZE));
    if (cursor !== null && cursor !== undefined) params.set('cursor', String(cursor));
    return params.toString();
  }

  function belongs(event) {
    const wanted = switchFilter();
    if (wanted === QUELMO_ITSELF ? event.switch !== '' : wanted && event.switch !== wanted) return false;
    return matchesFilters(event, filters);
  }

  function switchCell(address) {
    if (!address) return el('td', { class: 'muted', text: 'Quelmo' });
    const name = names.get(address);
    return el(
      'td',
      { class: 'nowrap' },
      el('a', { href: switchHref(address), text: name && name !== address ? `${name} (${address})` : address }),
    );
  }

  function eventRows(event) {
    const detail = el(
      'tr',
      { class: 'event-data', hidden: true },
      el('td', { attrs: { colspan: String(COLUMNS.length) } }, el('pre', { class: 'event-data-text', text: JSON.stringify(event.data ?? {}, null, 2) })),
    );
    const hasData = event.data && Object.keys(event.data).length > 0;
    const expand = hasData
      ? el('button', {
          type: 'button',
          class: 'button button-small',
          text: 'Details',
          attrs: { 'aria-expanded': 'false' },
          on: {
            click: () => {
              detail.hidden = !detail.hidden;
              expand.setAttribute('aria-expanded', String(!detail.hidden));
            },
          },
        })
      : null;
    const row = el(
      'tr',
      { class: 'event-row', dataset: { id: String(event.id), kind: event.kind, severity: String(event.severity) } },
      el('td', { class: 'nowrap', text: event.time }),
      switchCell(event.switch),
      el('td', {}, kindBadge(event.kind)),
      el('td', {}, severityBadge(event.severity)),
      el('td', { class: 'cell-message', text: event.text }),
      el('td', {}, expand),
    );
    return [row, detail];
  }

  function showState() {
    const any = shown.size > 0;
    table.hidden = !any;
    olderButton.hidden = next === null || next === undefined;
    empty.hidden = any || !message.hidden;
    if (!any) {
      const filtered = filtersToParams({ ...filters, switch: switchIp ? '' : filters.switch }).toString() !== '';
      empty.replaceChildren(
        el('p', {
          text: filtered
            ? 'No events match these filters.'
            : switchIp
              ? 'No events from this switch yet.'
              : 'No events yet.',
        }),
        el('p', {
          class: 'muted',
          text: filtered
            ? 'Clear some filters or widen the time range.'
            : 'Traps and syslog messages appear here as soon as the switches send them to Quelmo; alerts, recoveries and backups appear as they happen.',
        }),
      );
    }
  }

  /** Adds `events` (any order) at their place by id; returns how many were new. */
  function insert(events) {
    let added = 0;
    for (const event of [...events].sort((a, b) => a.id - b.id)) {
      if (shown.has(event.id)) continue;
      shown.add(event.id);
      added += 1;
      const [row, detail] = eventRows(event);
      let before = rows.firstElementChild;
      while (before && Number(before.dataset.id ?? Infinity) > event.id) before = before.nextElementSibling?.nextElementSibling ?? null;
      rows.insertBefore(detail, before);
      rows.insertBefore(row, detail);
    }
    // The oldest rows go; "Load older" then starts below the last one kept.
    while (shown.size > MAX_ROWS) {
      const detail = rows.lastElementChild;
      const row = detail.previousElementSibling;
      shown.delete(Number(row.dataset.id));
      row.remove();
      detail.remove();
      next = String(rows.lastElementChild.previousElementSibling.dataset.id);
    }
    return added;
  }

  function append(events) {
    for (const event of events) {
      if (shown.has(event.id)) continue;
      shown.add(event.id);
      rows.append(...eventRows(event));
    }
  }

  /** Reads the next page (`older`) or the first one, after a change of filters. */
  async function load({ older = false } = {}) {
    const own = ++generation;
    olderButton.disabled = true;
    showMessage(message, 'error', '');
    let cursor = older ? next : null;
    const found = [];
    if (!older) {
      liveDuringLoad = [];
      firstPageUnderway = true;
    }
    try {
      for (let pages = 0; pages < (selfOnly() ? MAX_SELF_PAGES : 1); pages += 1) {
        const answer = await api(`/api/events/history?${queryText(cursor)}`);
        if (own !== generation) return;
        found.push(...answer.events.filter(belongsToSwitch));
        cursor = answer.next ?? null;
        if (found.length || cursor === null) break;
      }
      if (!older) {
        shown.clear();
        rows.replaceChildren();
      }
      next = cursor;
      append(found);
      if (!older) insert(liveDuringLoad.filter(belongs));
    } catch (err) {
      if (own !== generation) return;
      showMessage(message, 'error', `The events could not be read: ${err.message}`);
    } finally {
      if (own === generation) {
        firstPageUnderway = false;
        liveDuringLoad = [];
        loadingNote.hidden = true;
        olderButton.disabled = false;
        showState();
      }
    }
  }

  /** The switch part of the filters, which the server applies except for Quelmo itself. */
  function belongsToSwitch(event) {
    return !selfOnly() || event.switch === '';
  }

  /** Reads the first page again and adds what is not shown yet (after the stream reopened). */
  async function catchUp() {
    if (paused || generation === 0) return;
    const own = generation;
    try {
      const answer = await api(`/api/events/history?${queryText(null)}`);
      if (own !== generation) return;
      insert(answer.events.filter(belongsToSwitch));
      showState();
    } catch {
      // The regular reads show failures; a missed catch-up only delays rows.
    }
  }

  function showPending() {
    pendingNote.textContent = paused
      ? pending.length || pendingOverflow
        ? `${pendingOverflow ? `More than ${formatNumber(MAX_PENDING)}` : plural(pending.length, 'new event')} waiting.`
        : 'Paused.'
      : '';
  }

  olderButton.addEventListener('click', () => load({ older: true }));

  pauseButton.addEventListener('click', () => {
    paused = !paused;
    pauseButton.textContent = paused ? 'Resume live updates' : 'Pause live updates';
    pauseButton.setAttribute('aria-pressed', String(paused));
    if (!paused) {
      if (pendingOverflow) load();
      else insert(pending);
      pending = [];
      pendingOverflow = false;
      showState();
    }
    showPending();
  });

  onLive(container, {
    timeline: (data) => {
      const events = (data?.events ?? []).filter(belongs);
      if (!events.length) return;
      if (paused) {
        pending.push(...events);
        if (pending.length > MAX_PENDING) {
          pending = [];
          pendingOverflow = true;
        }
        showPending();
        return;
      }
      if (firstPageUnderway) liveDuringLoad.push(...events);
      insert(events);
      showState();
    },
    open: () => catchUp(),
  });

  function readForm() {
    return {
      switch: switchIp ? '' : switchSelect.value,
      kinds: kindBoxes.filter((box) => box.checked).map((box) => box.value),
      severity: severitySelect.value,
      q: search.value.trim(),
      since: since.value,
      until: until.value,
    };
  }

  function apply(chosen) {
    filters = chosen;
    onFiltersChange?.(filters);
    pending = [];
    pendingOverflow = false;
    showPending();
    return load();
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (since.value && until.value && since.value >= until.value) {
      showMessage(message, 'error', 'The start of the time range must come before its end.');
      return;
    }
    apply(readForm());
  });
  // Checkboxes and selects apply at once; words and times on Apply or Enter.
  for (const input of [switchSelect, severitySelect, ...kindBoxes]) input.addEventListener('change', () => apply(readForm()));
  form.addEventListener('reset', () => setTimeout(() => apply(readForm())));

  // The switch names come with the list; the timeline does not wait for it.
  if (!switchIp) {
    api('/api/switches')
      .then((switches) => {
        for (const sw of switches) names.set(sw.ip, sw.hostname || sw.ip);
        const options = [...names]
          .sort(([a], [b]) => a.localeCompare(b, undefined, { numeric: true }))
          .map(([ip, name]) => el('option', { value: ip, text: name === ip ? ip : `${name} (${ip})` }));
        // A linked switch that is no longer in the inventory still shows as chosen.
        if (filters.switch && filters.switch !== QUELMO_ITSELF && !names.has(filters.switch)) {
          options.push(el('option', { value: filters.switch, text: filters.switch }));
        }
        switchSelect.append(...options);
        switchSelect.value = filters.switch;
        for (const link of rows.querySelectorAll('a[href^="#/switches/"]')) {
          const ip = decodeURIComponent(link.getAttribute('href').slice('#/switches/'.length));
          const name = names.get(ip);
          if (name && name !== ip) link.textContent = `${name} (${ip})`;
        }
      })
      .catch((err) => container.prepend(errorParagraph(`The switch list could not be read: ${err.message}`)));
  }

  return { first: load() };
}
