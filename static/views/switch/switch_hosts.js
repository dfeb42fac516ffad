// Quelmo dashboard: the Hosts tab of the switch detail view.
//
// Shows what the node store last saw on the switch (GET /api/switch/<ip>/nodes): one row per MAC
// address and VLAN, with the port, the IP address from the ARP tables, the vendor and when it
// was last seen. Access ports come first; uplinks (ports that carry other switches' hosts) are
// marked and follow them. The store is read, not the switch, so the tab answers at once; "Collect
// now" (operators) asks for a collection of every switch and reloads the tab when it is done.
// Opened for one port ("what was seen on this port"), the tab lists every sighting on that port,
// earlier ones included, newest first.

import { allowWhen, canOperate, OPERATORS_ONLY } from '../../access.js';
import { api, el, errorParagraph, formatNumber, formatTime, plural, showMessage } from '../../ui.js';

/** How often the collection's progress is asked for while "Collect now" waits for its end. */
const COLLECT_POLL_MS = 2_000;
/** A collection that has not shown as running this long after it was asked for never started. */
const NOT_STARTED_MS = 10_000;

const COLUMNS = ['Port', 'VLAN', 'MAC', 'IP', 'Vendor', 'Last seen'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Port names compare with their numbers as numbers (Gi1/0/2 before Gi1/0/10). */
const comparePorts = (a, b) => String(a).localeCompare(String(b), undefined, { numeric: true });

/** Access ports first, then uplinks; each by port, VLAN and MAC. */
function compareSightings(a, b) {
  return (
    Number(a.uplink) - Number(b.uplink) ||
    comparePorts(a.port, b.port) ||
    a.vlan - b.vlan ||
    a.mac.localeCompare(b.mac)
  );
}

/** "Collection done in 3.2 s: 2 switches, 40 sightings." */
function collectionSummary(run) {
  if (!run) return 'Collection done.';
  return (
    `Collection done in ${formatNumber(run.duration_s, 1)} s: ` +
    `${plural(run.switches, 'switch', 'switches')}, ${plural(run.sightings, 'sighting')}.`
  );
}

/** The description an engineer wrote on the port, when there is one. */
export function portAlias(node) {
  return node.port_alias ? el('span', { class: 'muted', text: `(${node.port_alias}) ` }) : null;
}

/** The hex digits of a MAC address in any notation, lower case ("aabb.cc" -> "aabbcc"). */
const macDigits = (text) => text.toLowerCase().replace(/[:.-]/g, '');

/**
 * Whether a row matches the filter `needle` (lower case): as text, or, when the needle can be
 * part of a MAC address, by its hex digits, so that "aabb.cc" finds AA:BB:CC:….
 */
function rowMatches(tr, needle) {
  if (tr.dataset.search.includes(needle)) return true;
  return /^[0-9a-f:.-]+$/.test(needle) && tr.dataset.digits.includes(macDigits(needle));
}

function sightingRow(node) {
  const marks = [
    node.uplink ? el('span', { class: 'badge badge-muted', text: 'uplink' }) : null,
    node.current ? null : el('span', { class: 'badge badge-muted', text: 'earlier' }),
  ];
  return el(
    'tr',
    {
      class: node.uplink ? 'node-uplink' : null,
      dataset: {
        mac: node.mac,
        digits: macDigits(node.mac),
        search: [node.port, node.port_alias, node.vlan, node.mac, node.ip, node.vendor].join('\n').toLowerCase(),
      },
    },
    el('td', { class: 'cell-name' }, node.port, ' ', portAlias(node), marks),
    el('td', { class: 'cell-number', text: node.vlan ? String(node.vlan) : '—' }),
    el('td', { class: 'cell-mono', text: node.mac }),
    el('td', { class: 'cell-mono', text: node.ip ?? '—' }),
    el('td', { text: node.vendor ?? '—' }),
    el('td', { class: 'nowrap', text: formatTime(node.last_seen) }),
  );
}

/**
 * Fills `container` with the Hosts tab of switch `ip`. Returns { load, showPort(port) }: load()
 * reads the tab again; showPort(name) shows every sighting on port `name`, showPort(null) the
 * switch's current sightings again.
 */
export function renderHostsTab(container, ip) {
  const encoded = encodeURIComponent(ip);
  const collected = el('span', { id: 'hosts-collected' });
  const collectButton = allowWhen(
    el('button', { type: 'button', class: 'button button-small', id: 'hosts-collect', text: 'Collect now' }),
    canOperate(),
    OPERATORS_ONLY,
  );
  const status = el('p', { class: 'message', id: 'hosts-status', hidden: true, attrs: { role: 'status' } });
  const filter = el('input', {
    type: 'search',
    id: 'hosts-filter',
    placeholder: 'Filter by port, MAC, IP…',
    attrs: { 'aria-label': 'Filter hosts' },
  });
  const portChip = el('span', { class: 'chips', id: 'hosts-port', hidden: true });
  const rows = el('tbody');
  const table = el(
    'table',
    { class: 'table table-compact', id: 'hosts-table' },
    el('thead', {}, el('tr', {}, COLUMNS.map((h) => el('th', { scope: 'col', text: h })))),
    rows,
  );
  const empty = el('p', { class: 'muted', id: 'hosts-empty', hidden: true });
  const error = el('div');
  container.replaceChildren(
    el('div', { class: 'toolbar tab-toolbar' }, collected, collectButton),
    status,
    el('div', { class: 'toolbar tool-filter' }, filter, portChip),
    error,
    el('div', { class: 'table-wrap' }, table),
    empty,
  );

  /** The port shown alone, null for the whole switch. */
  let port = null;

  function applyFilter() {
    const needle = filter.value.trim().toLowerCase();
    let shown = 0;
    for (const tr of rows.children) {
      tr.hidden = needle !== '' && !rowMatches(tr, needle);
      if (!tr.hidden) shown += 1;
    }
    table.hidden = shown === 0;
    empty.hidden = shown !== 0;
    if (rows.children.length && !shown) empty.textContent = 'No host matches.';
  }
  filter.addEventListener('input', applyFilter);

  async function load() {
    const path = `/api/switch/${encoded}/nodes${port ? `?port=${encodeURIComponent(port)}` : ''}`;
    let answer;
    try {
      answer = await api(path);
    } catch (err) {
      error.replaceChildren(errorParagraph(err.message));
      return;
    }
    error.replaceChildren();
    collected.textContent = answer.collected
      ? `Last collected ${formatTime(answer.collected)}`
      : 'Not collected yet.';
    // A port's history comes newest first from the server and stays so.
    const nodes = port ? answer.nodes : [...answer.nodes].sort(compareSightings);
    rows.replaceChildren(...nodes.map(sightingRow));
    portChip.hidden = !port;
    portChip.replaceChildren(
      ...(port
        ? [
            el(
              'span',
              { class: 'muted' },
              `${plural(nodes.length, 'sighting')} on `,
              el('strong', { text: port }),
              ', earlier ones included ',
            ),
            el('button', {
              type: 'button',
              class: 'chip',
              id: 'hosts-all-ports',
              text: 'All ports',
              on: { click: () => showPort(null) },
            }),
          ]
        : []),
    );
    empty.textContent = port
      ? `Nothing has been seen on ${port}.`
      : answer.collected
        ? 'No host was seen on this switch at its last collection.'
        : 'Hosts appear after the first collection of the MAC and ARP tables.';
    applyFilter();
  }

  function showPort(name) {
    port = name;
    return load();
  }

  /**
   * Waits until a collection newer than the one that started at `before` has ended (or, should
   * none ever show as running, until NOT_STARTED_MS have passed); resolves with the last status.
   */
  async function collectionEnd(before) {
    const asked = Date.now();
    for (;;) {
      const state = await api('/api/nodes/status');
      const newer = (state.last_run?.started ?? null) !== before;
      if ((!state.running && (newer || Date.now() - asked > NOT_STARTED_MS)) || !container.isConnected) {
        return state;
      }
      await sleep(COLLECT_POLL_MS);
    }
  }

  collectButton.addEventListener('click', async () => {
    collectButton.disabled = true;
    try {
      const before = (await api('/api/nodes/status')).last_run?.started ?? null;
      try {
        await api('/api/nodes/collect', { method: 'POST' });
      } catch (err) {
        // One already under way serves as well: wait for it instead.
        if (err.status !== 409) throw err;
      }
      showMessage(status, 'info', 'Collecting the MAC and ARP tables of every switch…');
      status.classList.add('busy');
      const state = await collectionEnd(before);
      status.classList.remove('busy');
      const failure = state.last_run?.errors?.find((e) => e.switch === ip);
      if (failure) showMessage(status, 'error', `The collection could not read this switch: ${failure.error}`);
      else showMessage(status, 'success', collectionSummary(state.last_run));
      await load();
    } catch (err) {
      status.classList.remove('busy');
      showMessage(status, 'error', err.message);
    } finally {
      collectButton.disabled = false;
    }
  });

  return { load, showPort };
}
