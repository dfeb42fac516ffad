// Quelmo dashboard: the VLAN, MAC table and route tabs of the switch detail view.
//
// All read the switch live (GET /api/switch/<ip>/vlans, /api/debug/cam/<ip> and /routes), which
// can take seconds (the MAC table is read VLAN by VLAN),
// so each tab loads when it is first opened, shows progress meanwhile, and reloads on request.
// The route table sorts by any column.

import { api, el, errorParagraph, plural } from '../../ui.js';

/** Fills `container` with a "Reload" toolbar and the result of `load(body)` below it. */
function liveTab(container, { busyText, load }) {
  const body = el('div');
  const reload = el('button', { type: 'button', class: 'button button-small', text: 'Reload' });
  const status = el('p', { class: 'message message-info busy-line', attrs: { role: 'status' } });
  async function run() {
    reload.disabled = true;
    status.classList.add('busy');
    status.hidden = false;
    status.textContent = busyText;
    body.replaceChildren();
    try {
      await load(body, status);
    } catch (err) {
      status.hidden = true;
      body.replaceChildren(errorParagraph(err.message));
    } finally {
      status.classList.remove('busy');
      reload.disabled = false;
    }
  }
  reload.addEventListener('click', run);
  container.replaceChildren(el('div', { class: 'toolbar tab-toolbar' }, reload), status, body);
  return run();
}

export function renderVlanTab(container, ip) {
  return liveTab(container, {
    busyText: 'Reading the VLANs from the switch…',
    load: async (body, status) => {
      const answer = await api(`/api/switch/${encodeURIComponent(ip)}/vlans`);
      status.textContent = `${plural(answer.count, 'VLAN')} · read at ${new Date().toLocaleTimeString()}`;
      if (!answer.vlans.length) {
        body.append(
          el(
            'p',
            { class: 'muted', id: 'vlans-empty' },
            'No VLANs: the switch did not answer, or it has no Cisco VTP VLAN table.',
          ),
        );
        return;
      }
      const rows = answer.vlans.map((vlan) =>
        el(
          'tr',
          { dataset: { vlan: String(vlan.id) } },
          el('td', { class: 'cell-number', text: String(vlan.id) }),
          el('td', { text: vlan.name }),
          el('td', {}, el('span', {
            class: `badge ${vlan.active ? 'status-ok' : 'badge-muted'}`,
            text: vlan.active ? 'active' : 'inactive',
          })),
          el('td', { class: 'cell-number', text: String(vlan.port_count) }),
          el('td', { class: 'cell-ports', text: vlan.ports.join(', ') || '—' }),
        ),
      );
      body.append(
        el(
          'div',
          { class: 'table-wrap' },
          el(
            'table',
            { class: 'table table-compact', id: 'vlans-table' },
            el('thead', {}, el('tr', {}, ['VLAN', 'Name', 'State', 'Ports', 'Member ports'].map(
              (h) => el('th', { scope: 'col', text: h }),
            ))),
            el('tbody', {}, rows),
          ),
        ),
      );
    },
  });
}

export function renderCamTab(container, ip) {
  return liveTab(container, {
    busyText: 'Reading the MAC table of every VLAN from the switch…',
    load: async (body, status) => {
      const answer = await api(`/api/debug/cam/${encodeURIComponent(ip)}`);
      status.textContent = `${plural(answer.entries.length, 'MAC address', 'MAC addresses')} · read at ${new Date().toLocaleTimeString()}`;
      if (answer.skipped_vlans.length) {
        const skipped = answer.skipped_vlans.map((s) => `${s.vlan} (${s.reason})`).join(', ');
        body.append(el('p', { class: 'message message-info', id: 'cam-skipped' }, `VLANs not read: ${skipped}`));
      }
      // VLAN 0: the switch names no VLAN for its table.
      const rows = answer.entries.map((entry) =>
        el(
          'tr',
          {},
          el('td', { class: 'cell-number', text: entry.vlan ? String(entry.vlan) : '—' }),
          el('td', { text: entry.mac }),
          el('td', { text: entry.if_descr }),
          el('td', { text: entry.if_alias }),
        ),
      );
      body.append(
        el(
          'div',
          { class: 'table-wrap' },
          el(
            'table',
            { class: 'table table-compact', id: 'cam-table' },
            el('thead', {}, el('tr', {}, ['VLAN', 'MAC', 'Port', 'Description'].map(
              (h) => el('th', { scope: 'col', text: h }),
            ))),
            el('tbody', {}, rows),
          ),
        ),
      );
    },
  });
}

const ROUTE_COLUMNS = [
  { key: 'destination', label: 'Destination', compare: compareAddresses },
  { key: 'mask', label: 'Mask', compare: compareAddresses },
  { key: 'next_hop', label: 'Next hop', compare: compareAddresses },
  { key: 'protocol', label: 'Protocol' },
  { key: 'interface', label: 'Interface' },
  { key: 'metric', label: 'Metric', compare: (a, b) => a - b },
  { key: 'age', label: 'Age' },
];

/** Dotted quads in numeric order; anything else after them, as text. */
function compareAddresses(a, b) {
  const numeric = (text) => {
    const parts = String(text).split('.');
    if (parts.length !== 4 || parts.some((p) => !/^\d{1,3}$/.test(p))) return null;
    return parts.reduce((sum, p) => sum * 256 + Number(p), 0);
  };
  const x = numeric(a);
  const y = numeric(b);
  if (x !== null && y !== null) return x - y;
  if (x !== null) return -1;
  if (y !== null) return 1;
  return String(a).localeCompare(String(b));
}

export function renderRouteTab(container, ip) {
  return liveTab(container, {
    busyText: 'Reading the routing table from the switch…',
    load: async (body, status) => {
      const answer = await api(`/api/switch/${encodeURIComponent(ip)}/routes`);
      status.textContent = `${plural(answer.count, 'route')} · read at ${new Date().toLocaleTimeString()}`;
      if (!answer.routes.length) {
        body.append(
          el('p', { class: 'muted', id: 'routes-empty' }, 'No routes: the switch did not answer, or it routes nothing.'),
        );
        return;
      }
      // The server's order (protocol, then destination) until a column is chosen.
      let sortKey = null;
      let ascending = true;
      const tbody = el('tbody');
      const headers = ROUTE_COLUMNS.map((column) => {
        const button = el('button', { type: 'button', class: 'th-sort', text: column.label });
        const th = el('th', { scope: 'col', attrs: { 'aria-sort': 'none' } }, button);
        button.addEventListener('click', () => {
          ascending = sortKey === column.key ? !ascending : true;
          sortKey = column.key;
          for (const other of headers) other.setAttribute('aria-sort', 'none');
          th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
          fill();
        });
        return th;
      });
      function fill() {
        let routes = answer.routes;
        if (sortKey) {
          const column = ROUTE_COLUMNS.find((c) => c.key === sortKey);
          const compare = column.compare ?? ((a, b) => String(a).localeCompare(String(b)));
          routes = [...routes].sort((a, b) => (ascending ? 1 : -1) * compare(a[sortKey], b[sortKey]));
        }
        tbody.replaceChildren(
          ...routes.map((route) =>
            el(
              'tr',
              {},
              el('td', { text: route.destination }),
              el('td', { text: route.mask || '—' }),
              el('td', { text: route.next_hop || 'directly connected' }),
              el('td', { text: route.protocol }),
              el('td', { text: route.interface || '—' }),
              el('td', { class: 'cell-number', text: route.metric < 0 ? '—' : String(route.metric) }),
              el('td', { text: route.age || '—' }),
            ),
          ),
        );
      }
      fill();
      body.append(
        el(
          'div',
          { class: 'table-wrap' },
          el('table', { class: 'table table-compact', id: 'routes-table' }, el('thead', {}, el('tr', {}, headers)), tbody),
        ),
      );
    },
  });
}
