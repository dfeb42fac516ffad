// Quelmo dashboard: Find host in the Tools area ("#/tools/hosts").
//
// One search box for a MAC address (any notation), an IP address or a host name; GET
// /api/nodes?q= answers from the node store, which the collector fills from every switch's MAC
// and ARP tables, so the answer comes at once and holds the host's history. The results: where
// the host is now and where it was (a table, current sightings first), its vendor and the IP
// addresses it had, and a timeline of every sighting, the current ones highlighted. Above the
// form, a line tells when the store was last filled and what that collection had to leave out.

import { api, autoRefresh, el, errorParagraph, formatNumber, formatTime, plural, switchHref } from '../../ui.js';
import { portAlias } from '../switch/switch_hosts.js';
import { ToolCard } from './tool_card.js';
import { textField, toolTable } from './tool_widgets.js';

const STATUS_REFRESH_MS = 30_000;

/** The words a query was understood as. */
const KIND_WORDS = {
  mac: 'MAC address',
  ip: 'IP address',
  name: 'host name',
  partial: 'part of a MAC address',
};

function switchLink(node) {
  return el('a', { href: switchHref(node.switch), text: node.switch_hostname || node.switch });
}

/** Distinct non-empty values of `key` over `items`, in order of first appearance. */
function distinct(items, key) {
  return [...new Set(items.map((item) => item[key]).filter((value) => value))];
}

/** The line about the node store: last collection, its duration, what it skipped or missed. */
function statusLine(state) {
  const run = state.last_run;
  const parts = [];
  if (state.running) parts.push('A collection is running.');
  if (run) {
    parts.push(
      `Last collection ${formatTime(run.started)}, took ${formatNumber(run.duration_s, 1)} s: ` +
        `${plural(run.switches, 'switch', 'switches')}, ${plural(run.sightings, 'sighting')}, ` +
        `${plural(run.skipped_vlans.length, 'VLAN')} skipped` +
        (run.errors.length ? `, ${plural(run.errors.length, 'switch', 'switches')} not read.` : '.'),
    );
  } else if (!state.running) {
    parts.push('No collection has run yet.');
  }
  if (state.next_run) parts.push(`Next one ${formatTime(state.next_run)}.`);
  const details = [];
  if (run?.skipped_vlans.length) {
    details.push(
      el(
        'details',
        { id: 'nodes-skipped' },
        el('summary', { text: 'Skipped VLANs' }),
        el(
          'ul',
          { class: 'plain-list' },
          run.skipped_vlans.map((s) => el('li', { text: `${s.switch} VLAN ${s.vlan}: ${s.reason}` })),
        ),
      ),
    );
  }
  if (run?.errors.length) {
    details.push(
      el(
        'details',
        { id: 'nodes-errors' },
        el('summary', { text: 'Switches not read' }),
        el('ul', { class: 'plain-list' }, run.errors.map((e) => el('li', { text: `${e.switch}: ${e.error}` }))),
      ),
    );
  }
  return [el('p', { class: 'muted', text: parts.join(' ') }), ...details];
}

function summary(answer) {
  const nodes = answer.nodes;
  const lines = [
    el(
      'p',
      { id: 'find-host-summary' },
      `${answer.query} (${KIND_WORDS[answer.kind] ?? answer.kind}): `,
      nodes.length
        ? `${plural(nodes.filter((n) => n.current).length, 'current sighting')}, ` +
            `${plural(nodes.length, 'sighting')} in all.`
        : 'never seen by a switch.',
    ),
  ];
  if (answer.kind === 'name') {
    const resolved = answer.addresses.length
      ? `Resolves to ${answer.addresses.join(', ')}.`
      : 'The name resolves to no address.';
    lines.push(el('p', { class: 'muted', text: resolved }));
  }
  const facts = el('dl', { class: 'facts', id: 'find-host-facts' });
  const fact = (label, value) => facts.append(el('dt', { text: label }), el('dd', { text: value }));
  const macs = distinct(nodes.length ? nodes : answer.ips, 'mac');
  if (macs.length) fact(macs.length === 1 ? 'MAC' : 'MACs', macs.join(', '));
  const vendors = distinct(nodes, 'vendor');
  if (nodes.length) fact('Vendor', vendors.join(', ') || 'unknown');
  if (answer.ips.length) {
    const seen = (pair) => `${pair.ip} (${formatTime(pair.first_seen)} – ${formatTime(pair.last_seen)})`;
    fact('IP addresses', answer.ips.map(seen).join(', '));
  }
  if (facts.children.length) lines.push(facts);
  return lines;
}

function sightingTable(nodes) {
  const columns = ['MAC', 'IP', 'Switch', 'Port', 'VLAN', 'Last seen'];
  const { body, wrap } = toolTable('find-host-results', columns);
  body.append(
    ...nodes.map((node) =>
      el(
        'tr',
        { class: node.current ? 'node-current' : null, dataset: { current: String(node.current) } },
        el('td', { class: 'cell-mono', text: node.mac }),
        el('td', { class: 'cell-mono', text: node.ip ?? '—' }),
        el('td', {}, switchLink(node)),
        el(
          'td',
          { class: 'cell-name' },
          node.port,
          ' ',
          portAlias(node),
          node.uplink ? el('span', { class: 'badge badge-muted', text: 'uplink' }) : null,
        ),
        el('td', { class: 'cell-number', text: node.vlan ? String(node.vlan) : '—' }),
        el(
          'td',
          { class: 'nowrap' },
          formatTime(node.last_seen),
          node.current ? el('span', { class: 'badge status-ok', text: 'now' }) : null,
        ),
      ),
    ),
  );
  return wrap;
}

/** Every sighting, the latest first: where the host was, from when to when. */
function timeline(nodes) {
  const ordered = [...nodes].sort((a, b) => String(b.last_seen).localeCompare(String(a.last_seen)));
  return el(
    'div',
    {},
    el('h3', { text: 'History' }),
    el(
      'ol',
      { class: 'history-list node-timeline', id: 'find-host-timeline' },
      ordered.map((node) =>
        el(
          'li',
          { class: node.current ? 'current' : null, dataset: { current: String(node.current) } },
          el('span', { class: 'nowrap' }, `${formatTime(node.first_seen)} – ${formatTime(node.last_seen)}`),
          ' · ',
          switchLink(node),
          ` ${node.port} · VLAN ${node.vlan || '—'}`,
          node.ip ? ` · ${node.ip}` : '',
          node.current ? el('span', { class: 'badge status-ok', text: 'current' }) : null,
        ),
      ),
    ),
  );
}

async function findHost(values, results) {
  const answer = await api(`/api/nodes?q=${encodeURIComponent(values.q.trim())}`);
  results.append(...summary(answer));
  if (!answer.nodes.length) return;
  results.append(sightingTable(answer.nodes), timeline(answer.nodes));
}

export function renderFindHost(container) {
  const status = el('div', { id: 'nodes-status' });
  const card = new ToolCard({
    id: 'find-host',
    title: 'Find host',
    intro:
      'Where a host is attached and where it has been: the MAC and ARP tables of every switch ' +
      'are collected on a schedule and kept with their history.',
    above: [status],
    fields: [textField({ name: 'q', label: 'Host', placeholder: 'MAC, IP address or host name' })],
    submitLabel: 'Find',
  });
  card.runOnSubmit('Searching the collected tables…', findHost);
  container.append(card.element);
  // Redrawn only when it changed, so that an opened list stays open.
  let shown = null;
  autoRefresh(
    status,
    STATUS_REFRESH_MS,
    async () => {
      const text = JSON.stringify(await api('/api/nodes/status'));
      if (text === shown) return;
      shown = text;
      status.replaceChildren(...statusLine(JSON.parse(text)));
    },
    (err) => {
      shown = null;
      status.replaceChildren(errorParagraph(err.message));
    },
  );
}
