// Quelmo dashboard: switch discovery in the Tools area ("#/tools/discovery").
//
// POST /api/discover/start asks every address of a network for its SNMP system name with a v2c
// community, or with the named SNMP profiles the user ticks (each tried in turn, v2c or v3); the
// job is polled with GET /api/discover/<id>. Switches that answered are listed with "Add" (POST
// /api/discover/add, with the community or the profile that answered), those already in the
// inventory with a link to their page. The community is sent in request bodies only: never in a
// URL, never kept in the browser's storage (sessionStorage holds the job's id alone). Profiles
// travel by name: their secrets never reach this page.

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

/**
 * "10.1.2" (three numbers) is a /24 subnet given without its last number. With `profiles`
 * (names), those are asked in turn instead of the community.
 */
function requestBody(where, prefix, community, profiles) {
  const text = where.trim();
  const subnet = /^\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(text);
  const body = { network: subnet ? '' : text, subnet: subnet ? text : '', prefix };
  if (profiles.length > 0) return { ...body, profiles };
  return { ...body, community: community === '' ? 'public' : community };
}

/**
 * The check boxes of the SNMP profiles (GET /api/snmp_profiles/names), filled in once the names
 * arrive. Returns { label, checked() }: checked() lists the ticked names in the profiles' order.
 * `onChange()` runs on every tick.
 */
function profileChoice(onChange) {
  const boxes = el('span', { class: 'discovery-profiles', id: 'discovery-profiles' });
  const label = el('span', { class: 'label-inline' }, 'or SNMP profiles', boxes);
  label.hidden = true;
  api('/api/snmp_profiles/names')
    .then((profiles) => {
      boxes.replaceChildren(
        ...(profiles ?? []).map((profile) =>
          el(
            'label',
            { class: 'label-check' },
            el('input', { type: 'checkbox', name: 'profile', value: profile.name, on: { change: onChange } }),
            `${profile.name} (${profile.snmp_version === 3 ? 'v3' : 'v2c'})`,
          ),
        ),
      );
      label.hidden = (profiles ?? []).length === 0;
    })
    // Without the names, the community alone is offered.
    .catch(() => {});
  return {
    label,
    checked: () => [...boxes.querySelectorAll('input:checked')].map((input) => input.value),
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
  const profiles = profileChoice(() => {
    // Ticked profiles are asked instead of the community.
    community.input.disabled = profiles.checked().length > 0;
  });
  const { body, wrap } = toolTable('discovery-results', ['Address', 'Result', '']);
  const empty = el('p', { class: 'muted', id: 'discovery-empty', hidden: true });
  const card = new ToolCard({
    id: 'discovery',
    title: 'Discovery',
    intro:
      'Asks every address of a network for its SNMP system name, with a v2c community or with the SNMP profiles you tick (tried in turn), ' +
      'and lists the switches that answer, ready to be added to the inventory. The discovery goes on while you use other areas.',
    fields: [network, prefix, community, profiles],
    submitLabel: 'Discover',
    progress: true,
    results: el('div', { class: 'tool-results', hidden: true }, wrap, empty),
  });

  card.onSubmit(async () => {
    const answer = await api('/api/discover/start', {
      method: 'POST',
      body: requestBody(network.input.value, Number(prefix.input.value), community.input.value, profiles.checked()),
    });
    discovery.attach(answer.job_id, { ...answer, running: true, done: 0, found: [] });
  }, discovery);

  async function add(found) {
    const state = addsOfJob();
    state.set(found.ip, 'adding');
    show(discovery);
    try {
      // Found with a profile: the switch names it, and follows its changes.
      const credentials = found.profile ? { profile: found.profile } : { community: found.community };
      await api('/api/discover/add', { method: 'POST', body: { ip: found.ip, ...credentials } });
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
      result = [
        el('span', { class: 'badge status-ok', text: 'found' }),
        found.profile ? el('span', { class: 'muted discovery-profile', text: ` with ${found.profile}` }) : null,
      ];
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
    empty.textContent = job.running ? 'No switch has answered yet.' : 'No switch answered.';
  }

  container.append(card.element);
  discovery.resume();
  // Back in the area: the form names the network of the job shown.
  const shown = /^([^/]+)\/(\d+)$/.exec(discovery.job?.network ?? '');
  if (shown) [network.input.value, prefix.input.value] = [shown[1], shown[2]];
  discovery.watch(container, show);
}
