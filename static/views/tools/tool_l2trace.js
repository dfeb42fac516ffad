// Quelmo dashboard: the layer-2 path trace of the Tools area (on the "Layer 2" tab).
//
// A trace reads every switch's MAC tables and can take minutes on a large network, so it runs as
// a job on the server: POST /api/l2trace/jobs starts it, GET /api/l2trace/jobs/<id> is polled
// every half second for its phase and switch count ("Reading switches… 3 of 7"), and DELETE on
// the same address cancels it. The job is followed by a JobTracker in module state (its id in
// sessionStorage), so a user who leaves the Tools area and comes back finds the trace still
// shown and updating.

import { api, el, errorParagraph, plural, switchHref } from '../../ui.js';
import { ToolCard } from './tool_card.js';
import { JobTracker } from './tool_tasks.js';
import { textField } from './tool_widgets.js';

const trace = new JobTracker({
  storageKey: 'quelmo.tools.l2trace',
  url: (id) => `/api/l2trace/jobs/${encodeURIComponent(id)}`,
  periodMs: 500,
});

/** The tracker of the trace, for the tab bar's "running" mark. */
export const l2traceTracker = trace;

/** The hosts of the last trace started, put back in the form on the next visit of the area. */
const lastHosts = { src_ip: '', dst_ip: '' };

function portText(entry) {
  if (!entry) return '—';
  return entry.if_alias ? `${entry.if_descr} (${entry.if_alias})` : entry.if_descr;
}

function pathStep(entry, index) {
  const neighbour = entry.neighbour
    ? el(
        'span',
        {},
        'leads to ',
        el('strong', { text: entry.neighbour.id }),
        entry.neighbour.ip ? ` (${entry.neighbour.ip})` : '',
        entry.neighbour.port ? ` port ${entry.neighbour.port}` : '',
      )
    : el('span', { class: 'path-edge' }, 'no switch behind it: the destination is attached here');
  return el(
    'li',
    { class: 'path-step', dataset: { ip: entry.sw_ip } },
    el(
      'div',
      { class: 'path-switch' },
      `${index + 1}. `,
      el('a', { href: switchHref(entry.sw_ip), text: entry.sw_hostname || entry.sw_ip }),
      ` (${entry.sw_ip})`,
    ),
    el(
      'dl',
      { class: 'facts' },
      el('dt', { text: 'Source seen on' }),
      el('dd', { text: entry.in_port ? portText(entry.in_port) : 'not learned here' }),
      el('dt', { text: 'Destination on' }),
      el('dd', { class: 'path-out', text: portText(entry.out_port) }),
      el('dt', { text: 'That port' }),
      el('dd', {}, neighbour),
    ),
  );
}

/** The trace's answer: the summary line, its errors, then the switches of the path. */
function traceResult(result) {
  const parts = [
    el(
      'p',
      { id: 'trace-summary' },
      `${result.src_ip} (${result.src_mac}) → ${result.dst_ip} (${result.dst_mac}) · ${plural(result.sw_count, 'switch', 'switches')} looked at`,
    ),
    ...result.errors.map((error) => errorParagraph(error)),
  ];
  if (result.path.length) {
    parts.push(el('ol', { class: 'path-steps', id: 'trace-path' }, result.path.map(pathStep)));
  } else if (!result.errors.length) {
    parts.push(el('p', { class: 'muted', id: 'trace-empty', text: 'No switch has learned the destination MAC address.' }));
  }
  return parts;
}

function progressText(job) {
  if (job.phase === 'Cancelling') return 'Cancelling: waiting for the reads under way to end…';
  const phase = job.phase || 'Starting';
  return job.switches_known ? `${phase}… ${job.switches_read} of ${job.switches_known}` : `${phase}…`;
}

const FINISHED = {
  done: { text: 'Trace done', kind: 'success' },
  cancelled: { text: 'Trace cancelled', kind: 'info' },
  failed: { text: 'Trace failed', kind: 'error' },
};

/** The path trace card: its form starts a job, its Cancel button ends the one running. */
export function l2traceCard() {
  const src = textField({ name: 'src_ip', label: 'From', placeholder: '10.0.0.10' });
  const dst = textField({ name: 'dst_ip', label: 'To', placeholder: '10.0.0.20' });
  src.input.value = lastHosts.src_ip;
  dst.input.value = lastHosts.dst_ip;
  const cancel = el('button', { type: 'button', class: 'button button-danger', text: 'Cancel', id: 'trace-cancel', hidden: true });
  const card = new ToolCard({
    id: 'trace',
    title: 'Layer-2 path trace',
    intro: 'The switch ports between two hosts: both addresses are resolved to MAC addresses, CDP neighbours are followed, and every switch that has learned the destination is listed, those that also learned the source first. The trace goes on while you use other areas.',
    fields: [src, dst],
    submitLabel: 'Trace',
    buttons: [cancel],
  });

  card.onSubmit(async () => {
    Object.assign(lastHosts, { src_ip: src.input.value.trim(), dst_ip: dst.input.value.trim() });
    const answer = await api('/api/l2trace/jobs', { method: 'POST', body: lastHosts });
    trace.attach(answer.job_id, { job_id: answer.job_id, state: 'running', running: true, phase: 'Starting', switches_read: 0, switches_known: 0 });
  }, trace);

  cancel.addEventListener('click', async () => {
    cancel.disabled = true;
    try {
      await api(`/api/l2trace/jobs/${encodeURIComponent(trace.id)}`, { method: 'DELETE' });
      await trace.refresh();
    } catch (err) {
      card.showError(err.message);
      cancel.disabled = false;
    }
  });

  function show(tracker) {
    card.submit.disabled = tracker.running;
    cancel.hidden = !tracker.running;
    // Once asked, the trace only waits for the reads under way.
    cancel.disabled = tracker.job?.phase === 'Cancelling';
    card.showError(tracker.error || tracker.job?.error);
    const job = card.showJob(tracker, {
      lookingUp: 'Looking up the last trace…',
      running: progressText,
      finished: (job, took) => `${(FINISHED[job.state] ?? FINISHED.failed).text}${took}`,
      kind: (job) => (FINISHED[job.state] ?? FINISHED.failed).kind,
    });
    card.results.replaceChildren(...(job?.state === 'done' && job.result ? traceResult(job.result) : []));
  }

  trace.resume();
  trace.watch(card.element, show);
  return card.element;
}
