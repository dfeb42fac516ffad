// Quelmo dashboard: the Topology area.
//
// "#/topology" draws the graph of GET /api/topology: one node per inventory switch, coloured by
// its status, and one edge per CDP or LLDP link between inventory switches, labelled with the
// short names of both ports and the protocol. Clicking a switch or a link shows its details;
// "Download draw.io" saves GET /api/topology/drawio. The graph is read live from every switch,
// so it is read once per visit and again on "Refresh", never on a timer.
//
// Below the graph, the Links panel keeps labelled web addresses (GET/POST /api/links,
// DELETE /api/links/<index>; adding and deleting for operators and up). Only http and https addresses are made clickable; they open in
// a new tab without access to this page.
//
// The graph is drawn by Cytoscape.js, served from /static/vendor/ (copied there from npm by
// the build).

import { canOperate } from '../../access.js';
import {
  api,
  confirmAction,
  downloadFile,
  el,
  errorParagraph,
  formatPercent,
  notify,
  plural,
  showMessage,
  switchHref,
} from '../../ui.js';
import { figureRead } from '../switch/switch_status.js';

const CYTOSCAPE_MODULE = '/static/vendor/cytoscape.esm.min.mjs';

/** Short port names, as the diagram export writes them: GigabitEthernet1/0/1 -> G1/0/1. */
export function shortPort(name) {
  return String(name ?? '')
    .replace(/TenGigabitEthernet/gi, 'T')
    .replace(/GigabitEthernet/gi, 'G')
    .replace(/FastEthernet/gi, 'F')
    .replace(/^Gi/i, 'G')
    .replace(/^Fa/i, 'F');
}

/** True when `url` is an http or https address, the only ones made into links. */
export function isWebAddress(url) {
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

const STATUS_LABELS = { ok: 'OK', timeout: 'No answer', error: 'Error', unknown: 'Not polled yet' };

function statusClass(status) {
  if (status === 'ok') return 'status-ok';
  if (status === 'unknown') return 'status-pending';
  return 'status-critical';
}

function statusBadge(status) {
  return el('span', { class: `badge ${statusClass(status)}`, text: STATUS_LABELS[status] ?? status });
}

// ---------------------------------------------------------------------------------------------
// Graph

function colours() {
  const style = getComputedStyle(document.documentElement);
  const read = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
  return {
    text: read('--text', '#1c2430'),
    muted: read('--muted', '#5d6b7c'),
    surface: read('--surface', '#ffffff'),
    ok: '#1d8a4f',
    down: '#c0392b',
    unknown: '#8a97a8',
    edge: read('--brand', '#0f5d8c'),
  };
}

function elementsOf(graph) {
  const nodes = graph.nodes.map((node) => ({
    group: 'nodes',
    data: {
      id: node.ip,
      label: node.hostname === node.ip ? node.ip : `${node.hostname}\n${node.ip}`,
      state: node.status === 'ok' ? 'ok' : node.status === 'unknown' ? 'unknown' : 'down',
      node,
    },
  }));
  const edges = graph.links.map((link, index) => ({
    group: 'edges',
    data: {
      id: `link-${index}`,
      source: link.from_ip,
      target: link.to_ip,
      label: link.protocol,
      fromPort: shortPort(link.from_port),
      toPort: shortPort(link.to_port) || '?',
      link,
    },
  }));
  return [...nodes, ...edges];
}

function graphStyle() {
  const c = colours();
  return [
    {
      selector: 'node',
      style: {
        label: 'data(label)',
        'font-size': 12,
        color: c.text,
        'text-valign': 'bottom',
        'text-margin-y': 6,
        'text-wrap': 'wrap',
        'text-max-width': 180,
        width: 34,
        height: 34,
        shape: 'round-rectangle',
        'border-width': 2,
        'border-color': c.surface,
      },
    },
    { selector: 'node[state = "ok"]', style: { 'background-color': c.ok } },
    { selector: 'node[state = "down"]', style: { 'background-color': c.down } },
    { selector: 'node[state = "unknown"]', style: { 'background-color': c.unknown } },
    {
      selector: 'edge',
      style: {
        width: 2,
        'line-color': c.edge,
        'curve-style': 'bezier',
        label: 'data(label)',
        'source-label': 'data(fromPort)',
        'target-label': 'data(toPort)',
        'source-text-offset': 34,
        'target-text-offset': 34,
        'control-point-step-size': 50,
        'font-size': 10,
        color: c.muted,
        'text-background-color': c.surface,
        'text-background-opacity': 0.85,
        'text-background-padding': 2,
      },
    },
    { selector: ':selected', style: { 'border-color': c.text, 'line-color': c.text } },
  ];
}

function nodeDetails(node) {
  return [
    el('h2', {}, node.hostname, ' ', statusBadge(node.status)),
    el(
      'dl',
      { class: 'facts' },
      el('dt', { text: 'Address' }),
      el('dd', { text: node.ip }),
      el('dt', { text: 'Model' }),
      el('dd', { text: node.model || '—' }),
      el('dt', { text: 'Location' }),
      el('dd', { text: node.location || '—' }),
      el('dt', { text: 'CPU (5 min)' }),
      el('dd', { text: figureRead(node, 'cpu') ? formatPercent(node.cpu, 0) : '—' }),
      el('dt', { text: 'Memory' }),
      el('dd', { text: figureRead(node, 'mem') ? formatPercent(node.mem_pct) : '—' }),
    ),
    el('p', {}, el('a', { class: 'button', href: switchHref(node.ip), text: 'Open switch' })),
  ];
}

function linkDetails(link) {
  const end = (host, ip, port) =>
    el('dd', {}, el('a', { href: switchHref(ip), text: host }), ` (${ip}) · ${port || '—'}`);
  return [
    el('h2', { text: `${link.protocol} link` }),
    el(
      'dl',
      { class: 'facts' },
      el('dt', { text: 'Reported by' }),
      end(link.from_host, link.from_ip, link.from_port),
      el('dt', { text: 'Neighbour' }),
      end(link.to_host, link.to_ip, link.to_port),
    ),
  ];
}

/**
 * Cytoscape.js adds a <style> element for its container unless one with its id exists; the
 * page's security policy refuses inline styles, so quelmo.css holds that rule (the container
 * is position: relative) and this marker stands in for the element.
 */
function markCytoscapeStylesheet() {
  const id = '__________cytoscape_stylesheet';
  if (!document.getElementById(id)) document.head.append(el('meta', { id, name: 'cytoscape-style' }));
}

async function drawGraph(container, details, graph) {
  const { default: cytoscape } = await import(CYTOSCAPE_MODULE);
  markCytoscapeStylesheet();
  const cy = cytoscape({
    container,
    elements: elementsOf(graph),
    style: graphStyle(),
    // The switches on a circle, as in the draw.io export: predictable, and every link stays
    // visible however the switches are connected.
    layout: {
      name: 'circle',
      padding: 40,
      radius: Math.max(170, graph.nodes.length * 32),
      startAngle: -Math.PI / 2,
      animate: false,
    },
    wheelSensitivity: 0.3,
    minZoom: 0.2,
    maxZoom: 3,
  });
  // Few switches would otherwise be blown up to fill the canvas.
  if (cy.zoom() > 1.1) {
    cy.zoom(1.1);
    cy.center();
  }
  const showHint = () =>
    details.replaceChildren(
      el('p', { class: 'muted', text: 'Click a switch or a link for its details.' }),
    );
  showHint();
  // Reachable from the page's element for tests and the browser console.
  container.quelmoGraph = cy;
  cy.on('tap', 'node', (event) => details.replaceChildren(...nodeDetails(event.target.data('node'))));
  cy.on('tap', 'edge', (event) => details.replaceChildren(...linkDetails(event.target.data('link'))));
  cy.on('tap', (event) => {
    if (event.target === cy) showHint();
  });
  return cy;
}

function linkTable(graph) {
  const rows = graph.links.map((link) =>
    el(
      'tr',
      {},
      el('td', {}, el('a', { href: switchHref(link.from_ip), text: link.from_host })),
      el('td', { text: shortPort(link.from_port) }),
      el('td', {}, el('a', { href: switchHref(link.to_ip), text: link.to_host })),
      el('td', { text: shortPort(link.to_port) || '—' }),
      el('td', { text: link.protocol }),
    ),
  );
  return el(
    'div',
    { class: 'table-wrap' },
    el(
      'table',
      { class: 'table table-compact', id: 'topology-links' },
      el(
        'thead',
        {},
        el(
          'tr',
          {},
          ['Switch', 'Port', 'Neighbour', 'Neighbour port', 'Protocol'].map((h) =>
            el('th', { scope: 'col', text: h }),
          ),
        ),
      ),
      el('tbody', {}, rows),
    ),
  );
}

async function renderGraph(card, status) {
  const started = performance.now();
  showMessage(status, 'info', 'Reading the CDP and LLDP tables of every switch…');
  status.classList.add('busy');
  let graph;
  try {
    graph = await api('/api/topology');
  } catch (err) {
    status.hidden = true;
    if (err.status === 404) {
      card.replaceChildren(
        el(
          'div',
          { class: 'empty' },
          el('p', { text: 'No switches in the inventory yet.' }),
          el('p', {}, 'Add switches in the ', el('a', { href: '#/switches', text: 'Switches' }), ' area to see how they connect.'),
        ),
      );
      return;
    }
    card.replaceChildren(errorParagraph(err.message));
    return;
  } finally {
    status.classList.remove('busy');
  }
  const seconds = ((performance.now() - started) / 1000).toFixed(1);
  showMessage(
    status,
    'info',
    `${plural(graph.switch_count, 'switch', 'switches')}, ${plural(graph.link_count, 'link')} · read in ${seconds} s at ${new Date().toLocaleTimeString()}`,
  );

  const canvas = el('div', { class: 'topology-canvas', id: 'topology-graph', attrs: { role: 'img' } });
  canvas.setAttribute(
    'aria-label',
    `Network graph of ${plural(graph.switch_count, 'switch', 'switches')} and ${plural(graph.link_count, 'link')}`,
  );
  const details = el('aside', { class: 'topology-details', id: 'topology-details' });
  const legend = el(
    'p',
    { class: 'topology-legend muted' },
    el('span', { class: 'legend-dot legend-ok' }), 'Answering ',
    el('span', { class: 'legend-dot legend-down' }), 'No answer or error ',
    el('span', { class: 'legend-dot legend-unknown' }), 'Not polled yet · port names at each end of a link, protocol in the middle',
  );
  const parts = [el('div', { class: 'topology-layout' }, el('div', {}, canvas, legend), details)];
  if (graph.link_count === 0) {
    parts.unshift(
      el(
        'p',
        { class: 'message message-info', id: 'topology-no-links' },
        'No CDP or LLDP links were found between the switches of the inventory. Switches that do not answer SNMP, or whose neighbours are not in the inventory, have no links.',
      ),
    );
  } else {
    parts.push(linkTable(graph));
  }
  card.replaceChildren(...parts);
  try {
    await drawGraph(canvas, details, graph);
    canvas.dataset.ready = 'true';
  } catch (err) {
    canvas.replaceChildren(errorParagraph(`The graph cannot be drawn: ${err.message}`));
  }
}

// ---------------------------------------------------------------------------------------------
// Saved web links

/** A saved link; with `reload` (operators and up) it can be deleted. */
function linkItem(link, index, reload) {
  const target = isWebAddress(link.url)
    ? el('a', {
        href: link.url,
        text: link.label,
        target: '_blank',
        attrs: { rel: 'noopener noreferrer' },
      })
    : el('span', { class: 'saved-link-text', text: link.label });
  const remove = reload
    ? el('button', {
        type: 'button',
        class: 'button button-small',
        text: 'Delete',
        attrs: { 'aria-label': `Delete link ${link.label}` },
        on: {
          click: () =>
            confirmAction({
              title: 'Delete link',
              text: `Delete the link "${link.label}"?`,
              submitLabel: 'Delete',
              action: async () => {
                await api(`/api/links/${index}`, { method: 'DELETE' });
                await reload();
              },
            }),
        },
      })
    : null;
  return el(
    'li',
    { class: 'saved-link' },
    el('div', {}, target, el('div', { class: 'muted saved-link-url', text: link.url })),
    remove,
  );
}

function renderLinks(card) {
  const list = el('ul', { class: 'saved-links', id: 'saved-links' });
  const message = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });

  // Everyone reads the links; operators and administrators keep them.
  const editable = canOperate();

  async function reload() {
    const links = await api('/api/links');
    list.replaceChildren(
      ...(links.length
        ? links.map((link, index) => linkItem(link, index, editable ? reload : null))
        : [el('li', { class: 'muted', text: 'No links saved yet.' })]),
    );
  }

  const label = el('input', { name: 'label', required: true, maxLength: 200, placeholder: 'Wiki' });
  const url = el('input', { name: 'url', required: true, placeholder: 'https://wiki.example.net/noc' });
  const add = el('button', { type: 'submit', class: 'button button-primary', text: 'Add link' });
  const form = el(
    'form',
    { class: 'toolbar saved-link-form', id: 'link-form' },
    el('label', { class: 'label-inline' }, 'Label', label),
    el('label', { class: 'label-inline' }, 'Address', url),
    add,
  );
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    add.disabled = true;
    try {
      await api('/api/links', { method: 'POST', body: { label: label.value, url: url.value } });
      form.reset();
      showMessage(message, 'info', '');
      await reload();
      notify('success', 'Link saved.');
    } catch (err) {
      showMessage(message, 'error', err.message);
    } finally {
      add.disabled = false;
    }
  });

  card.append(
    el('div', { class: 'card-header' }, el('h2', { text: 'Links' })),
    el('p', { class: 'muted', text: 'Web pages your team keeps at hand: wikis, other monitors, vendor portals.' }),
    list,
    editable ? form : null,
    message,
  );
  return reload().catch((err) => showMessage(message, 'error', err.message));
}

// ---------------------------------------------------------------------------------------------
// View

export const topologyView = {
  render: async (panel) => {
    const status = el('p', { class: 'message message-info', id: 'topology-status', attrs: { role: 'status' } });
    const graphCard = el('div', { class: 'card topology-card' });
    const refresh = el('button', { type: 'button', class: 'button', text: 'Refresh' });
    const download = el('button', {
      type: 'button',
      class: 'button button-primary',
      id: 'download-drawio',
      text: 'Download draw.io',
    });
    refresh.addEventListener('click', async () => {
      refresh.disabled = true;
      try {
        await renderGraph(graphCard, status);
      } finally {
        refresh.disabled = false;
      }
    });
    download.addEventListener('click', async () => {
      download.disabled = true;
      try {
        await downloadFile('/api/topology/drawio', 'quelmo_topology.drawio');
      } catch (err) {
        notify('error', err.message);
      } finally {
        download.disabled = false;
      }
    });
    const linksCard = el('div', { class: 'card', id: 'links-card' });
    panel.append(
      el('div', { class: 'card-header' }, el('h1', { text: 'Topology' }), el('div', { class: 'toolbar' }, refresh, download)),
      status,
      graphCard,
      linksCard,
    );
    await Promise.all([renderGraph(graphCard, status), renderLinks(linksCard)]);
  },
};
