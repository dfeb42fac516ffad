// Quelmo dashboard: the ping plot of the Tools area ("#/tools/pingplot").
//
// POST /api/pingplot/start starts a session on the server that pings every hop on the way to a
// destination; GET /api/pingplot/<id> is polled every second while it runs and drawn as one
// latency line per hop, with a table of loss and round trips per hop. Sessions can be stopped
// (POST /api/pingplot/<id>/stop) and earlier ones viewed from GET /api/pingplot/history.
// The session shown is followed by a JobTracker in module state (its id in sessionStorage), so
// it is still shown and updating when the user comes back to the area.
//
// The chart is set up in views/charts.js.

import { api, el, errorParagraph, formatMs, formatPercent, plural } from '../../ui.js';
import { latencyOptions, LineChart } from '../charts.js';
import { ToolCard } from './tool_card.js';
import { JobTracker } from './tool_tasks.js';
import { hopRow, monitoredSwitchMark, numberField, textField, toolTable } from './tool_widgets.js';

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

/** The latency chart of a session: draw(hops) shows the latest answer. */
function latencyChart() {
  const chart = new LineChart({ id: 'pingplot-chart', emptyText: 'No round trip yet.', height: 280, minWidth: 320 });
  return {
    element: el('div', { class: 'chart-box' }, chart.placeholder, chart.canvas),
    draw(hops) {
      const labels = hops.map(hopLabel);
      // A hop more or a name resolved: the lines are laid out again.
      chart.draw(chartData(hops), () => latencyOptions(labels), labels.join('\n'));
    },
  };
}

// ---------------------------------------------------------------------------------------------
// View

function hopFigures(hop) {
  return hopRow(
    hop,
    el('td', { class: 'cell-number', text: String(hop.sent ?? 0) }),
    el('td', { class: `cell-number${hop.loss_pct > 0 ? ' cell-bad' : ''}`, text: formatPercent(hop.loss_pct) }),
    el('td', { class: 'cell-number', text: formatMs(hop.avg_rtt) }),
    el('td', { class: 'cell-number', text: formatMs(hop.min_rtt) }),
    el('td', { class: 'cell-number', text: formatMs(hop.max_rtt) }),
    el('td', { class: 'cell-number', text: formatMs(hop.last_rtt) }),
    el('td', {}, monitoredSwitchMark(hop.ip, hop.sw_info)),
  );
}

function progressText(session) {
  return `${session.sent ?? 0} of ${session.count ?? '?'} probes sent to ${plural((session.hops ?? []).length, 'hop')}`;
}

export function renderPingplot(container) {
  const destination = textField({ label: 'Destination', name: 'destination', placeholder: '10.0.0.1 or a host name' });
  const count = numberField({ label: 'Probes', name: 'count', value: 100, min: 1 });
  const stop = el('button', { type: 'button', class: 'button button-danger', text: 'Stop', id: 'pingplot-stop', hidden: true });
  const chart = latencyChart();
  const { body, wrap } = toolTable('pingplot-hops', ['Hop', 'Address', 'Host name', 'Sent', 'Loss', 'Avg', 'Min', 'Max', 'Last', 'Switch']);
  const card = new ToolCard({
    id: 'pingplot',
    title: 'Ping plot',
    intro: 'Pings the hops on the way to a destination and plots their round trips, so that the hop where latency or loss begins stands out. Sessions go on while you use other areas.',
    fields: [destination, count],
    submitLabel: 'Start',
    buttons: [stop],
    results: el('div', { class: 'tool-results', hidden: true }, chart.element, wrap),
  });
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

  // The button is free again at once: a session may start while another runs, and is then the
  // one shown.
  card.onSubmit(async () => {
    const target = destination.input.value.trim();
    const probes = Number(count.input.value);
    const answer = await api('/api/pingplot/start', { method: 'POST', body: { destination: target, count: probes } });
    session.attach(answer.session_id, { session_id: answer.session_id, destination: target, running: true, sent: 0, count: probes, hops: [] });
    refreshHistory();
  });

  stop.addEventListener('click', async () => {
    stop.disabled = true;
    try {
      await api(`/api/pingplot/${encodeURIComponent(session.id)}/stop`, { method: 'POST' });
      await session.refresh();
    } catch (err) {
      card.showError(err.message);
    } finally {
      stop.disabled = false;
    }
  });

  let wasRunning = null;
  function show(tracker) {
    stop.hidden = !tracker.running;
    card.showError(tracker.error || tracker.job?.error);
    const current = card.showJob(tracker, {
      lookingUp: 'Looking up the session…',
      running: (job) => `Pinging ${job.destination}: ${progressText(job)}…`,
      finished: (job, took) => `${job.label || job.destination}: ${progressText(job)}${took}`,
      kind: (job) => (job.error ? 'info' : 'success'),
    });
    if (!current) return;
    const hops = current.hops ?? [];
    chart.draw(hops);
    body.replaceChildren(...hops.map(hopFigures));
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
    card.element,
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
