// Quelmo dashboard: the history charts of the switch detail view.
//
// GET /api/switch/<ip>/history?interface=<ifIndex> gives the switch's CPU (5-minute load) and
// memory use over the last 24 hours and the traffic of one interface over the last 6 hours,
// one point per poll (null for a failed poll, drawn as a gap). The interface is chosen in a
// select; until the user chooses, it is the busiest one. The charts are read again whenever the
// switch has been polled again, and must be destroyed when the view is left. A switch that
// answers none of the CPU (or memory) MIBs has no such line: its history holds zeros never read.

import { api, el, errorParagraph } from '../../ui.js';
import { cpuMemoryOptions, LineChart, trafficOptions } from '../charts.js';
import { figureRead } from './switch_status.js';

const CHART_SIZE = { height: 220, minWidth: 280 };

/** An interface's current traffic in both directions, bits per second (0 when unknown). */
function trafficOf(iface) {
  return (Number(iface.in_bps) || 0) + (Number(iface.out_bps) || 0);
}

/** The interface to show until the user chooses: the busiest, else the first one up. */
export function busiestInterface(interfaces) {
  let best = null;
  for (const iface of interfaces) {
    if (trafficOf(iface) > 0 && (!best || trafficOf(iface) > trafficOf(best))) best = iface;
  }
  return best ?? interfaces.find((i) => i.oper_status === 'up') ?? interfaces[0] ?? null;
}

const interfaceName = (iface) => iface.description || `Interface ${iface.index}`;
/** The name and, when an engineer gave one, the description of an interface. */
const interfaceLabel = (iface) => (iface.alias ? `${interfaceName(iface)} · ${iface.alias}` : interfaceName(iface));

/** The history card of switch `ip`: `element` goes into the page, update(sw) with each record. */
export class SwitchCharts {
  #ip;
  #interfaces = [];
  /** The ifIndex the user chose, null while the busiest is shown. */
  #chosen = null;
  #lastPoll;
  #token = 0;
  /** Figures a good poll found no MIB for: { cpu, mem }. */
  #unread = { cpu: false, mem: false };

  constructor(ip) {
    this.#ip = ip;
    this.cpuMemory = new LineChart({
      id: 'cpu-memory-chart',
      emptyText: 'No history yet: each poll adds a point.',
      ...CHART_SIZE,
    });
    this.traffic = new LineChart({
      id: 'traffic-chart',
      emptyText: 'No traffic history yet: rates need two polls of the interface.',
      ...CHART_SIZE,
    });
    this.select = el('select', { id: 'traffic-interface', attrs: { 'aria-label': 'Interface' } });
    this.select.addEventListener('change', () => {
      this.#chosen = Number(this.select.value);
      this.reload();
    });
    this.error = el('div');
    this.element = el(
      'div',
      { class: 'card', id: 'switch-history-card' },
      el('h2', { text: 'History' }),
      this.error,
      el(
        'div',
        { class: 'chart-grid' },
        el(
          'section',
          { class: 'chart-panel' },
          el('h3', { text: 'CPU (5 min) and memory, last 24 hours' }),
          this.cpuMemory.placeholder,
          this.cpuMemory.canvas,
        ),
        el(
          'section',
          { class: 'chart-panel' },
          el(
            'div',
            { class: 'chart-header' },
            el('h3', { text: 'Traffic, last 6 hours' }),
            el('label', { class: 'label-inline' }, 'Interface', this.select),
          ),
          this.traffic.placeholder,
          this.traffic.canvas,
        ),
      ),
    );
  }

  /** The interface whose traffic is shown. */
  get interfaceIndex() {
    if (this.#chosen !== null && this.#interfaces.some((i) => i.index === this.#chosen)) {
      return this.#chosen;
    }
    return busiestInterface(this.#interfaces)?.index ?? null;
  }

  /** Takes a new record of the switch; the charts are read again when it was polled since. */
  update(sw) {
    this.#interfaces = sw.interfaces ?? [];
    this.#fillSelect();
    const polled = sw.poll_status === 'ok';
    this.#unread = { cpu: polled && !figureRead(sw, 'cpu'), mem: polled && !figureRead(sw, 'mem') };
    if (sw.last_poll === this.#lastPoll) return;
    this.#lastPoll = sw.last_poll;
    this.reload();
  }

  #fillSelect() {
    const wanted = this.#interfaces.map((i) => `${i.index}\n${interfaceLabel(i)}`).join('\n');
    if (this.select.dataset.options !== wanted) {
      this.select.dataset.options = wanted;
      this.select.replaceChildren(
        ...this.#interfaces.map((iface) =>
          el('option', { value: String(iface.index), text: `${interfaceLabel(iface)} (${iface.index})` }),
        ),
      );
    }
    this.select.disabled = this.#interfaces.length === 0;
    const index = this.interfaceIndex;
    if (index !== null) this.select.value = String(index);
  }

  /** Reads the history again and draws it. */
  async reload() {
    const token = ++this.#token;
    const index = this.interfaceIndex;
    const query = index === null ? '' : `?interface=${encodeURIComponent(index)}`;
    let history;
    try {
      history = await api(`/api/switch/${encodeURIComponent(this.#ip)}/history${query}`);
    } catch (err) {
      if (token === this.#token) this.error.replaceChildren(errorParagraph(`History could not be read: ${err.message}`));
      return;
    }
    if (token !== this.#token) return;
    this.error.replaceChildren();
    const series = history.switch ?? {};
    const time = series.time ?? [];
    const line = (figure, values) => (this.#unread[figure] ? time.map(() => null) : (values ?? []));
    this.cpuMemory.draw([time, line('cpu', series.cpu_5min), line('mem', series.mem_pct)], cpuMemoryOptions);
    const traffic = history.traffic ?? {};
    const iface = (traffic.interfaces ?? []).find((i) => i.index === index);
    this.traffic.draw(iface ? [traffic.time ?? [], iface.in_bps ?? [], iface.out_bps ?? []] : [[], [], []], trafficOptions);
  }

  destroy() {
    this.#token += 1;
    this.cpuMemory.destroy();
    this.traffic.destroy();
  }
}
