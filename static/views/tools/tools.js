// Quelmo dashboard: the Tools area ("#/tools", "#/tools/<tab>").
//
// The tools are on tabs; "#/tools/sweep" opens the ping sweep, "#/tools" the tab used last.
// - Layer 2: the path trace between two hosts, a job with progress and cancel
//   (tool_l2trace.js), and in this module the MAC lookup (POST /api/mac_lookup) and the ARP
//   lookup (POST /api/arp_lookup). The lookups answer from the collected hosts unless "Read the
//   switches now" asks for a live read, which can take seconds: each shows progress while it
//   runs and keeps its form usable afterwards.
// - Find host (tool_find_host.js): where a host is and was, from the collected MAC and ARP
//   tables.
// - Ping sweep, Discovery, Traceroute, Ping plot and Throughput: the network diagnostics run
//   from the server, one module each (tool_<name>.js). Their work goes on while the user is in
//   another area; the tab of one that runs shows a spinner.

import { api, el, errorParagraph, plural, switchHref } from '../../ui.js';
import { ToolCard } from './tool_card.js';
import { discoveryTracker, renderDiscovery } from './tool_discovery.js';
import { renderFindHost } from './tool_find_host.js';
import { iperfTracker, renderIperf } from './tool_iperf.js';
import { l2traceCard, l2traceTracker } from './tool_l2trace.js';
import { pingplotTracker, renderPingplot } from './tool_pingplot.js';
import { renderSweep, sweepTracker } from './tool_sweep.js';
import { renderTraceroute, tracerouteTracker } from './tool_traceroute.js';
import { checkField, textField } from './tool_widgets.js';

function switchLink(ip, name) {
  return el('a', { href: switchHref(ip), text: name || ip });
}

async function runMacLookup(values, results) {
  const answer = await api('/api/mac_lookup', { method: 'POST', body: { mac: values.mac, live: values.live === 'on' } });
  const stored = answer.source === 'node store';
  if (!answer.count) {
    results.append(el('p', { class: 'muted', id: 'mac-empty', text: `No switch has learned a MAC address matching ${answer.searched}.` }));
    return;
  }
  results.append(
    el('p', { class: 'muted', text: `${plural(answer.count, 'match', 'matches')} for ${answer.searched}; the most likely access port first${stored ? ' (from the last collection; tick "Read the switches now" for a live read)' : ' (read live)'}.` }),
    el(
      'div',
      { class: 'table-wrap' },
      el(
        'table',
        { class: 'table table-compact', id: 'mac-results' },
        el('thead', {}, el('tr', {}, ['MAC', 'VLAN', 'Switch', 'Port', 'Description', 'Port state', ...(stored ? ['IP', 'Vendor', 'Last seen'] : [])].map((h) => el('th', { scope: 'col', text: h })))),
        el(
          'tbody',
          {},
          answer.results.map((r) =>
            el(
              'tr',
              {},
              el('td', { class: 'cell-mono', text: r.mac }),
              el('td', { text: r.vlan ? String(r.vlan) : '—' }),
              el('td', {}, switchLink(r.switch_ip, r.switch_hostname)),
              el('td', { text: r.port }),
              el('td', { text: r.port_alias || '—' }),
              el('td', {}, el('span', { class: `badge ${r.oper === '1' ? 'status-ok' : 'badge-muted'}`, text: r.oper === '1' ? 'up' : 'down' })),
              ...(stored ? [el('td', { class: 'cell-mono', text: r.ip || '—' }), el('td', { text: r.vendor || '—' }), el('td', { text: r.last_seen })] : []),
            ),
          ),
        ),
      ),
    ),
  );
}

async function runArpLookup(values, results) {
  const answer = await api('/api/arp_lookup', { method: 'POST', body: { ip: values.ip, live: values.live === 'on' } });
  const found = answer.mac !== 'Not found';
  results.append(
    el(
      'p',
      { id: 'arp-result' },
      `${answer.ip}: `,
      el('strong', { class: 'cell-mono', text: answer.mac }),
      found ? ` (from the ${answer.source}${answer.last_seen ? `, last seen ${answer.last_seen}` : ''})` : ' in the host\'s ARP cache and the switches\' ARP tables',
    ),
  );
}

/** A Layer-2 tool: a card whose form runs `run(values, results)` once per submit. */
function layer2Card({ busyText, run, fields, ...card }) {
  const tool = new ToolCard({ ...card, fields: fields.map((field) => (field.check ? checkField(field) : textField(field))) });
  tool.runOnSubmit(busyText, run);
  return tool.element;
}

function renderLayer2(container) {
  container.append(
    l2traceCard(),
    layer2Card({
      id: 'mac',
      title: 'MAC lookup',
      intro: 'Where a MAC address (or at least 4 of its hex digits) has been learned.',
      fields: [
        { name: 'mac', label: 'MAC', placeholder: '00:1a:2b or 001a.2b3c.4d5e' },
        { name: 'live', label: 'Read the switches now', check: true },
      ],
      submitLabel: 'Find',
      busyText: 'Looking up…',
      run: runMacLookup,
    }),
    layer2Card({
      id: 'arp',
      title: 'ARP lookup',
      intro: 'The MAC address of an IP address, from this host\'s ARP cache or the switches\' ARP tables.',
      fields: [
        { name: 'ip', label: 'IP', placeholder: '10.0.0.10' },
        { name: 'live', label: 'Read the switches now', check: true },
      ],
      submitLabel: 'Look up',
      busyText: 'Looking in the ARP caches…',
      run: runArpLookup,
    }),
  );
}

/** The tabs of the area: `tracker` tells whether the tab's work runs (for its spinner). */
const TABS = [
  { id: 'layer2', label: 'Layer 2', render: renderLayer2, tracker: l2traceTracker },
  { id: 'hosts', label: 'Find host', render: renderFindHost },
  { id: 'sweep', label: 'Ping sweep', render: renderSweep, tracker: sweepTracker },
  { id: 'discovery', label: 'Discovery', render: renderDiscovery, tracker: discoveryTracker },
  { id: 'traceroute', label: 'Traceroute', render: renderTraceroute, tracker: tracerouteTracker },
  { id: 'pingplot', label: 'Ping plot', render: renderPingplot, tracker: pingplotTracker },
  { id: 'throughput', label: 'Throughput', render: renderIperf, tracker: iperfTracker },
];

/** The tab shown last, shown again when the area is opened without one in its address. */
let lastTab = 'layer2';

export const toolsView = {
  render: (panel, { path = [] } = {}) => {
    const asked = TABS.find((tab) => tab.id === path[0]);
    const buttons = new Map();
    const panels = new Map();
    for (const tab of TABS) {
      const button = el('button', {
        type: 'button',
        class: 'tab',
        id: `tools-tab-${tab.id}`,
        text: tab.label,
        attrs: { role: 'tab', 'aria-controls': `tools-${tab.id}`, 'aria-selected': 'false' },
        on: { click: () => select(tab.id) },
      });
      buttons.set(tab.id, button);
      panels.set(tab.id, el('div', { id: `tools-${tab.id}`, hidden: true, attrs: { role: 'tabpanel', 'aria-labelledby': button.id } }));
    }
    const rendered = new Set();

    function select(id) {
      lastTab = id;
      for (const tab of TABS) {
        buttons.get(tab.id).setAttribute('aria-selected', String(tab.id === id));
        panels.get(tab.id).hidden = tab.id !== id;
      }
      if (!rendered.has(id)) {
        rendered.add(id);
        const container = panels.get(id);
        try {
          TABS.find((tab) => tab.id === id).render(container);
        } catch (err) {
          container.append(errorParagraph(err.message));
        }
      }
      // The address names the tab, without a new visit of the area (no hashchange).
      const hash = `#/tools/${id}`;
      if (window.location.hash !== hash) history.replaceState(null, '', hash);
    }

    panel.append(
      el('h1', { text: 'Tools' }),
      el('div', { class: 'tabs' }, el('div', { attrs: { role: 'tablist', 'aria-label': 'Tools' } }, [...buttons.values()])),
      ...panels.values(),
    );
    // A tab whose work runs shows a spinner, wherever the user is in the area.
    for (const tab of TABS) {
      if (!tab.tracker) continue;
      tab.tracker.resume?.();
      tab.tracker.watch(panel, (tracker) => buttons.get(tab.id).classList.toggle('busy', tracker.running));
    }
    select(asked?.id ?? lastTab);
  },
};
