// Quelmo dashboard: the ping plot of the Tools area ("#/tools/pingplot").
//
// POST /api/pingplot/start starts a session on the server that pings every hop on the way to a
// destination; GET /api/pingplot/<id> is polled every second while it runs and drawn as one
// latency line per hop, with a table of loss and round trips per hop. Sessions can be stopped
// (POST /api/pingplot/<id>/stop) and earlier ones viewed from GET /api/pingplot/history.
// The session shown is followed by a JobTracker in module state (its id in sessionStorage), so
// it is still shown and updating when the user comes back to the area.
//
// The chart is drawn by uPlot (views/charts.js).

import { api, el, errorParagraph, formatPercent, plural } from '../../ui.js';
import { loadUplot, PALETTE, themedAxis } from '../charts.js';
import { JobTracker, tookText } from './tool_tasks.js';
import { formatMs, monitoredSwitchMark, numberField, setStatus, statusLine, textField, toolTable } from './tool_widgets.js';

const session = new JobTracker({
  storageKey: 'quelmo.tools.pingplot',
  url: (id) => `/api/pingplot/${encodeURIComponent(id)}`,
});

/** The tracker of the session shown, for the tab bar's "running" mark. */
export const pingplotTracker = session;

/** The last list of sessions read from the server, oldest first. */
let history = [];

// ---------------------------------------------------------------------------------------------
// Chart

function hopLabel(hop) {
  const name = hop.hostname && hop.hostname !== hop.ip ? ` ${hop.hostname}` : '';
  return `${hop.hop}: ${hop.ip}${name}`;
}

/**
 * The chart's data: x is the probe number, one row per hop. Each hop's kept round trips end at
 * the latest probe; a hop that kept fewer starts later (null before).
 */
export function chartData(hops) {
  const length = Math.max(0, ...hops.map((hop) => hop.rtts?.length ?? 0));
  const last = Math.max(length, ...hops.map((hop) => hop.sent ?? 0));
  const xs = Array.from({ length }, (_, i) => last - length + 1 + i);
  const rows = hops.map((hop) => {
    const rtts = hop.rtts ?? [];
    return [...new Array(length - rtts.length).fill(null), ...rtts];
  });
  return [xs, ...rows];
}

/** The latency chart of a session in `container`; update() draws the latest answer. */
class LatencyChart {
  #plot = null;
  #shape = '';
  #token = 0;

  constructor(container) {
    this.container = container;
    this.placeholder = el('p', { class: 'muted', text: 'No round trip yet.' });
    this.canvas = el('div', { class: 'latency-chart', id: 'pingplot-chart' });
    container.replaceChildren(this.placeholder, this.canvas);
    new ResizeObserver(() => this.#plot?.setSize(this.#size())).observe(this.canvas);
  }

  #size() {
    return { width: Math.max(320, this.canvas.clientWidth || 640), height: 280 };
  }

  async update(hops) {
    const token = ++this.#token;
    const data = chartData(hops);
    const hasPoints = data[0].length > 0;
    this.placeholder.hidden = hasPoints;
    if (!hasPoints) {
      this.#destroy();
      return;
    }
    const shape = hops.map(hopLabel).join('\n');
    if (this.#plot && shape === this.#shape) {
      this.#plot.setData(data);
      return;
    }
    let uPlot;
    try {
      uPlot = await loadUplot();
    } catch (err) {
      this.placeholder.hidden = false;
      this.placeholder.textContent = `The chart cannot be drawn: ${err.message}`;
      return;
    }
    if (token !== this.#token) return; // a later answer is being drawn
    this.#destroy();
    this.#shape = shape;
    this.#plot = new uPlot(this.#options(hops), data, this.canvas);
    // Reachable from the chart's element for tests and the browser console.
    this.canvas.quelmoPlot = this.#plot;
    this.canvas.dataset.ready = 'true';
  }

  #destroy() {
    this.#plot?.destroy();
    this.#plot = null;
    this.#shape = '';
    delete this.canvas.dataset.ready;
    this.canvas.quelmoPlot = null;
  }

  #options(hops) {
    const axis = (label) => themedAxis(label);
    return {
      ...this.#size(),
      scales: { x: { time: false } },
      series: [
        { label: 'Probe' },
        ...hops.map((hop, i) => ({
          label: hopLabel(hop),
          stroke: PALETTE[i % PALETTE.length],
          width: 2,
          points: { size: 5 },
          value: (u, v) => formatMs(v),
        })),
      ],
      // Probes are whole numbers: no tick between two of them.
      axes: [{ ...axis('Probe'), incrs: [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500] }, { ...axis('Round trip (ms)'), size: 60 }],
    };
  }
}

// ---------------------------------------------------------------------------------------------
// View

function hopRow(hop) {
  return el(
    'tr',
    { dataset: { hop: String(hop.hop), ip: hop.ip } },
    el('td', { class: 'cell-number', text: String(hop.hop) }),
    el('td', { class: 'cell-mono', text: hop.ip }),
    el('td', { text: hop.hostname && hop.hostname !== hop.ip ? hop.hostname : '—' }),
    el('td', { class: 'cell-number', text: String(hop.sent ?? 0) }),
    el('td', { class: `cell-number${hop.loss_pct > 0 ? ' cell-bad' : ''}`, text: formatPercent(hop.loss_pct) }),
    el('td', { class: 'cell-number', text: formatMs(hop.avg_rtt) }),
    el('td', { class: 'cell-number', text: formatMs(hop.min_rtt) }),
    el('td', { class: 'cell-number', text: formatMs(hop.max_rtt) }),
    el('td', { class: 'cell-number', text: formatMs(hop.last_rtt) }),
    el('td', {}, monitoredSwitchMark(hop.ip, hop.sw_info)),
  );
}

export function renderPingplot(container) {
  const destination = textField({ label: 'Destination', name: 'destination', placeholder: '10.0.0.1 or a host name' });
  const count = numberField({ label: 'Probes', name: 'count', value: 100, min: 1 });
  const submit = el('button', { type: 'submit', class: 'button button-primary', text: 'Start' });
  const stop = el('button', { type: 'button', class: 'button button-danger', text: 'Stop', id: 'pingplot-stop', hidden: true });
  const form = el('form', { class: 'toolbar tool-form', id: 'pingplot-form', method: 'post' }, destination.label, count.label, submit, stop);
  const status = statusLine('pingplot-status');
  const error = el('div');
  const chartBox = el('div', { class: 'chart-box' });
  const chart = new LatencyChart(chartBox);
  const { body, wrap } = toolTable('pingplot-hops', ['Hop', 'Address', 'Host name', 'Sent', 'Loss', 'Avg', 'Min', 'Max', 'Last', 'Switch']);
  const sessionBox = el('div', { class: 'tool-results', hidden: true }, chartBox, wrap);
  const historyList = el('ul', { class: 'history-list', id: 'pingplot-history' });
  const historyError = el('div');

  async function refreshHistory() {
    try {
      history = await api('/api/pingplot/history');
      historyError.replaceChildren();
    } catch (err) {
      historyError.replaceChildren(errorParagraph(err.message));
    }
    showHistory();
  }

  function showHistory() {
    if (!history.length) {
      historyList.replaceChildren(el('li', { class: 'muted', text: 'No session yet.' }));
      return;
    }
    // Newest first.
    historyList.replaceChildren(
      ...[...history].reverse().map((item) =>
        el(
          'li',
          { dataset: { session: item.session_id }, class: item.session_id === session.id ? 'current' : '' },
          el('button', {
            type: 'button',
            class: 'link-button',
            text: item.label || item.destination,
            attrs: { 'aria-current': item.session_id === session.id ? 'true' : 'false' },
            on: { click: () => session.attach(item.session_id, null, null) },
          }),
          el('span', { class: 'muted', text: ` ${item.destination} · ${item.sent} of ${item.count} probes` }),
          item.running ? el('span', { class: 'badge status-pending', text: 'running' }) : null,
        ),
      ),
    );
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    error.replaceChildren();
    try {
      const target = destination.input.value.trim();
      const probes = Number(count.input.value);
      const answer = await api('/api/pingplot/start', { method: 'POST', body: { destination: target, count: probes } });
      session.attach(answer.session_id, { session_id: answer.session_id, destination: target, running: true, sent: 0, count: probes, hops: [] });
      refreshHistory();
    } catch (err) {
      error.replaceChildren(errorParagraph(err.message));
    } finally {
      submit.disabled = false;
    }
  });

  stop.addEventListener('click', async () => {
    stop.disabled = true;
    try {
      await api(`/api/pingplot/${encodeURIComponent(session.id)}/stop`, { method: 'POST' });
      await session.refresh();
    } catch (err) {
      error.replaceChildren(errorParagraph(err.message));
    } finally {
      stop.disabled = false;
    }
  });

  let wasRunning = null;
  function show(tracker) {
    const current = tracker.job;
    stop.hidden = !tracker.running;
    if (tracker.error) error.replaceChildren(errorParagraph(tracker.error));
    else if (current?.error) error.replaceChildren(errorParagraph(current.error));
    else error.replaceChildren();
    if (!current) {
      setStatus(status, tracker.id ? 'Looking up the session…' : '', { busy: Boolean(tracker.id) });
      sessionBox.hidden = true;
      return;
    }
    const hops = current.hops ?? [];
    const progress = `${current.sent ?? 0} of ${current.count ?? '?'} probes sent to ${plural(hops.length, 'hop')}`;
    if (current.running) {
      setStatus(status, `Pinging ${current.destination}: ${progress}…`, { busy: true });
    } else {
      const took = tookText(tracker.startedAt, tracker.finishedAt);
      setStatus(status, `${current.label || current.destination}: ${progress}${took ? ` · ${took}` : ''}`, {
        kind: current.error ? 'info' : 'success',
      });
    }
    sessionBox.hidden = false;
    chart.update(hops);
    body.replaceChildren(...hops.map(hopRow));
    wrap.hidden = hops.length === 0;
    // The list shows the followed session's progress as it goes.
    const listed = history.find((item) => item.session_id === current.session_id);
    if (listed) Object.assign(listed, { sent: current.sent, running: current.running });
    // A session that just ended, or one that just appeared: the history says so too.
    if (wasRunning !== null && wasRunning !== tracker.running) refreshHistory();
    else showHistory();
    wasRunning = tracker.running;
  }

  container.append(
    el(
      'div',
      { class: 'card', id: 'pingplot-card' },
      el('h2', { text: 'Ping plot' }),
      el('p', {
        class: 'muted',
        text: 'Pings the hops on the way to a destination and plots their round trips, so that the hop where latency or loss begins stands out. Sessions go on while you use other areas.',
      }),
      form,
      status,
      error,
      sessionBox,
    ),
    el('div', { class: 'card', id: 'pingplot-history-card' }, el('h2', { text: 'Sessions' }), historyError, historyList),
  );
  session.resume();
  // Back in the area: the form holds the session shown.
  if (session.job) {
    destination.input.value = session.job.destination ?? '';
    count.input.value = String(session.job.count ?? 100);
  }
  session.watch(container, show);
  showHistory();
  refreshHistory();
}
