// Quelmo dashboard: switch discovery in the Tools area ("#/tools/discovery").
//
// POST /api/discover/start asks every address of a network for its SNMP system name with a
// community; the job is polled with GET /api/discover/<id>. Switches that answered are listed
// with "Add" (POST /api/discover/add), those already in the inventory with a link to their page.
// The community is sent in request bodies only: never in a URL, never kept in the browser's
// storage (sessionStorage holds the job's id alone).

import { api, el, plural, switchHref } from '../../ui.js';
import { ToolCard } from './tool_card.js';
import { JobTracker } from './tool_tasks.js';
import { numberField, textField, toolTable } from './tool_widgets.js';

const discovery = new JobTracker({
  storageKey: 'quelmo.tools.discovery',
  url: (id) => `/api/discover/${encodeURIComponent(id)}`,
});

/** The tracker of the discovery, for the tab bar's "running" mark. */
export const discoveryTracker = discovery;

/** What became of the "Add" of each address of the job followed: "adding", "added" or an error. */
const adds = { jobId: null, byIp: new Map() };

function addsOfJob() {
  if (adds.jobId !== discovery.id) {
    adds.jobId = discovery.id;
    adds.byIp = new Map();
  }
  return adds.byIp;
}

/** "10.1.2" (three numbers) is a /24 subnet given without its last number. */
function requestBody(where, prefix, community) {
  const text = where.trim();
  const subnet = /^\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(text);
  return {
    network: subnet ? '' : text,
    subnet: subnet ? text : '',
    prefix,
    community: community === '' ? 'public' : community,
  };
}

function progressText(job) {
  const answered = plural((job.found ?? []).length, 'switch', 'switches');
  return `${job.network ?? ''}: ${job.done ?? 0} of ${job.total ?? '?'} addresses asked, ${answered} answered`;
}

export function renderDiscovery(container) {
  const network = textField({ label: 'Network', name: 'network', placeholder: '10.0.0.0 or 10.0.0' });
  const prefix = numberField({ label: 'Prefix', name: 'prefix', value: 24, min: 0, max: 128 });
  const community = textField({
    label: 'SNMP v2c community',
    name: 'community',
    placeholder: 'public',
    required: false,
    type: 'password',
    autocomplete: 'new-password',
  });
  const { body, wrap } = toolTable('discovery-results', ['Address', 'Result', '']);
  const empty = el('p', { class: 'muted', id: 'discovery-empty', hidden: true });
  const card = new ToolCard({
    id: 'discovery',
    title: 'Discovery',
    intro: 'Asks every address of a network for its SNMP system name and lists the switches that answer, ready to be added to the inventory. The discovery goes on while you use other areas.',
    fields: [network, prefix, community],
    submitLabel: 'Discover',
    progress: true,
    results: el('div', { class: 'tool-results', hidden: true }, wrap, empty),
  });

  card.onSubmit(async () => {
    const answer = await api('/api/discover/start', {
      method: 'POST',
      body: requestBody(network.input.value, Number(prefix.input.value), community.input.value),
    });
    discovery.attach(answer.job_id, { ...answer, running: true, done: 0, found: [] });
  }, discovery);

  async function add(found) {
    const state = addsOfJob();
    state.set(found.ip, 'adding');
    show(discovery);
    try {
      await api('/api/discover/add', { method: 'POST', body: { ip: found.ip, community: found.community } });
      state.set(found.ip, 'added');
    } catch (err) {
      state.set(found.ip, { error: err.message });
    }
    show(discovery);
  }

  function foundRow(found) {
    const state = addsOfJob().get(found.ip);
    let result;
    let action = null;
    if (found.status === 'already_added') {
      result = el('span', { class: 'badge badge-muted', text: 'already monitored' });
      action = el('a', { href: switchHref(found.ip), text: 'Open switch' });
    } else if (state === 'added') {
      result = el('span', { class: 'badge status-ok', text: 'Added' });
      action = el('a', { href: switchHref(found.ip), text: 'Open switch' });
    } else {
      result = el('span', { class: 'badge status-ok', text: 'found' });
      action = el('button', {
        type: 'button',
        class: 'button button-small',
        text: state === 'adding' ? 'Adding…' : 'Add',
        disabled: state === 'adding',
        on: { click: () => add(found) },
      });
    }
    return el(
      'tr',
      { dataset: { ip: found.ip } },
      el('td', { class: 'cell-mono', text: found.ip }),
      el('td', {}, result, state?.error ? el('span', { class: 'cell-bad', text: ` ${state.error}` }) : null),
      el('td', { class: 'cell-actions' }, action),
    );
  }

  function show(tracker) {
    card.submit.disabled = tracker.running;
    card.showError(tracker.error);
    const job = card.showJob(tracker, {
      lookingUp: 'Looking up the last discovery…',
      running: (job) => `Discovering ${progressText(job)}…`,
      finished: (job, took) => `Discovery of ${progressText(job)}${took}`,
    });
    if (!job) return;
    const found = job.found ?? [];
    body.replaceChildren(...found.map(foundRow));
    wrap.hidden = found.length === 0;
    empty.hidden = found.length !== 0;
    empty.textContent = job.running ? 'No switch has answered yet.' : 'No switch answered with this community.';
  }

  container.append(card.element);
  discovery.resume();
  // Back in the area: the form names the network of the job shown.
  const shown = /^([^/]+)\/(\d+)$/.exec(discovery.job?.network ?? '');
  if (shown) [network.input.value, prefix.input.value] = [shown[1], shown[2]];
  discovery.watch(container, show);
}
