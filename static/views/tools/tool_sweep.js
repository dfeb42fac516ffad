// Quelmo dashboard: the ping sweep of the Tools area ("#/tools/sweep").
//
// POST /api/ping_sweep/start starts a sweep of a network on the server; the job is polled with
// GET /api/ping_sweep/<id> every second, and its table fills in as probes finish. The job is
// followed by a JobTracker in module state (and its id in sessionStorage), so a user who leaves
// the Tools area and comes back finds the sweep still shown and updating.

import { api, el, formatMs } from '../../ui.js';
import { ToolCard } from './tool_card.js';
import { JobTracker } from './tool_tasks.js';
import { checkField, numberField, textField, toolTable } from './tool_widgets.js';

const sweep = new JobTracker({
  storageKey: 'quelmo.tools.sweep',
  url: (id) => `/api/ping_sweep/${encodeURIComponent(id)}`,
});

/** Choices that outlive a visit of the area. */
const choices = { onlyAlive: false };

/** The tracker of the sweep, for the tab bar's "running" mark. */
export const sweepTracker = sweep;

function progressText(job) {
  const counts = `${job.done ?? 0} of ${job.total ?? '?'} probed, ${job.alive ?? 0} alive`;
  return `${job.network ?? ''}: ${counts}`;
}

function resultRow(host) {
  return el(
    'tr',
    { class: host.alive ? 'host-alive' : 'host-silent', dataset: { ip: host.ip } },
    el('td', { class: 'cell-mono', text: host.ip }),
    el('td', {}, el('span', { class: `badge ${host.alive ? 'status-ok' : 'badge-muted'}`, text: host.alive ? 'alive' : 'no answer' })),
    el('td', { class: 'cell-number', text: host.alive ? formatMs(host.rtt_ms) : '—' }),
    el('td', { text: host.hostname || '—' }),
    el('td', { text: host.vendor || '—' }),
  );
}

export function renderSweep(container) {
  const network = textField({ label: 'Network', name: 'network', placeholder: '10.0.0.0' });
  const prefix = numberField({ label: 'Prefix', name: 'prefix', value: 24, min: 0, max: 128 });
  const resolve = checkField({ label: 'Resolve names and vendors', name: 'resolve', checked: true });
  const onlyAlive = checkField({ label: 'Only alive hosts', name: 'only_alive', checked: choices.onlyAlive });
  onlyAlive.input.addEventListener('change', () => {
    choices.onlyAlive = onlyAlive.input.checked;
    show(sweep);
  });
  const { body, wrap } = toolTable('sweep-results', ['Address', 'Status', 'RTT', 'Host name', 'Vendor']);
  const empty = el('p', { class: 'muted', id: 'sweep-empty', hidden: true });
  const card = new ToolCard({
    id: 'sweep',
    title: 'Ping sweep',
    intro: 'Pings every address of a network from the Quelmo server and lists those that answer. The sweep goes on while you use other areas.',
    fields: [network, prefix, resolve],
    submitLabel: 'Sweep',
    progress: true,
    results: el('div', { class: 'tool-results', hidden: true }, el('div', { class: 'toolbar tool-filter' }, onlyAlive.label), wrap, empty),
  });

  card.onSubmit(async () => {
    const answer = await api('/api/ping_sweep/start', {
      method: 'POST',
      body: { network: network.input.value.trim(), prefix: Number(prefix.input.value), resolve_vendor: resolve.input.checked },
    });
    sweep.attach(answer.job_id, { ...answer, running: true, done: 0, alive: 0, results: [] });
  }, sweep);

  function show(tracker) {
    card.submit.disabled = tracker.running;
    card.showError(tracker.error);
    const job = card.showJob(tracker, {
      lookingUp: 'Looking up the last sweep…',
      running: (job) => `Sweeping ${progressText(job)}…`,
      finished: (job, took) => `Sweep of ${progressText(job)}${took}`,
    });
    if (!job) return;
    const hosts = (job.results ?? []).filter((host) => host.alive || !choices.onlyAlive);
    body.replaceChildren(...hosts.map(resultRow));
    wrap.hidden = hosts.length === 0;
    empty.hidden = hosts.length !== 0;
    if (!hosts.length) {
      empty.textContent = job.running ? 'No probe has finished yet.' : choices.onlyAlive ? 'No host answered.' : 'No host was probed.';
    }
  }

  container.append(card.element);
  sweep.resume();
  // Back in the area: the form names the network of the job shown.
  const shown = /^([^/]+)\/(\d+)$/.exec(sweep.job?.network ?? '');
  if (shown) [network.input.value, prefix.input.value] = [shown[1], shown[2]];
  sweep.watch(container, show);
}
