// Quelmo dashboard: discovery of a site's switches (part of the Sites area).
//
// POST /api/clients/<id>/discover/start probes every address of the site's subnets with each of
// its SNMP profiles on the server; the job is polled with GET /api/clients/discover/<job id> until
// it no longer runs, and by then the switches found are the site's switch list (and, for the
// active site, the switches the monitor polls). Each site has its own JobTracker in module
// state, so discoveries of several sites can run at once and a user who leaves the Sites area
// finds them again; the job's id alone is kept in sessionStorage, so a reload finds it too.

import { api, el, plural } from '../../ui.js';
import { addressSortKey } from '../switch/switches.js';
import { ToolCard } from '../tools/tool_card.js';
import { JobTracker } from '../tools/tool_tasks.js';
import { toolTable } from '../tools/tool_widgets.js';

/** The trackers by site id; made when a site is first shown. */
const trackers = new Map();

/** The discovery of site `siteId`, found again after a reload (from sessionStorage). */
export function discoveryOf(siteId) {
  let tracker = trackers.get(siteId);
  if (!tracker) {
    tracker = new JobTracker({
      storageKey: `quelmo.sites.discovery.${siteId}`,
      url: (id) => `/api/clients/discover/${encodeURIComponent(id)}`,
    });
    trackers.set(siteId, tracker);
  }
  tracker.resume();
  return tracker;
}

/** Stops following the discovery of a site that is gone. */
export function forgetDiscovery(siteId) {
  discoveryOf(siteId).forget();
  trackers.delete(siteId);
}

/**
 * Calls `onFinished()` each time a discovery of `tracker` that this page saw running has ended,
 * for as long as `node` is on the page.
 */
export function whenDiscoveryEnds(tracker, node, onFinished) {
  let wasRunning = tracker.running;
  tracker.watch(node, () => {
    if (wasRunning && !tracker.running) onFinished();
    wasRunning = tracker.running;
  });
}

/** Entries with an "ip", in address order. */
export function byAddress(entries) {
  return [...entries].sort((a, b) => addressSortKey(a.ip).localeCompare(addressSortKey(b.ip)));
}

function progressText(job) {
  return `${job.done ?? 0} of ${job.total ?? '?'} probes, ${plural((job.found ?? []).length, 'switch', 'switches')} found`;
}

/**
 * Appends the discovery card of `site` to `container`. `getSite()` gives the site as last read
 * (its name and whether it is the active one may change while the card is shown).
 */
export function renderSiteDiscovery(container, getSite) {
  const site = getSite();
  const tracker = discoveryOf(site.id);

  const { body, wrap } = toolTable('site-discovery-found', ['Address', 'Profile']);
  const none = el('p', { class: 'muted', id: 'site-discovery-none', hidden: true });
  const note = el('p', { class: 'message message-info', id: 'site-discovery-note', hidden: true });
  const card = new ToolCard({
    id: 'site-discovery',
    title: 'Discovery',
    intro:
      "Asks every address of the site's subnets for its system description with each of the " +
      "site's SNMP profiles, in order. The switches that answer are added to the site's switch list " +
      'with the first profile they answered; ' +
      'its switches that do not answer stay, marked as not seen. ' +
      'The discovery goes on while you use other areas.',
    action: { id: 'site-discover', label: 'Discover switches' },
    progress: true,
    results: el('div', { class: 'tool-results', hidden: true }, wrap, none, note),
  });

  card.onSubmit(async () => {
    const answer = await api(`/api/clients/${encodeURIComponent(site.id)}/discover/start`, {
      method: 'POST',
    });
    tracker.attach(answer.job_id, {
      job_id: answer.job_id,
      client_id: site.id,
      running: true,
      done: 0,
      total: answer.total,
      found: [],
    });
  }, tracker);

  function show() {
    const current = getSite();
    card.submit.disabled = tracker.running;
    // An error stays until the next discovery runs.
    if (tracker.error || tracker.running) card.showError(tracker.error);
    const job = card.showJob(tracker, {
      lookingUp: 'Looking up the last discovery…',
      running: (job) => `Discovering: ${progressText(job)}…`,
      // The server lost the job (a restart): its error says so, and nothing was stored.
      finished: (job, took) => (tracker.error ? '' : `Discovery finished: ${progressText(job)}${took}`),
    });
    if (!job) return;
    const found = byAddress(job.found ?? []);
    body.replaceChildren(
      ...found.map((entry) =>
        el(
          'tr',
          { dataset: { ip: entry.ip } },
          el('td', { class: 'cell-mono', text: entry.ip }),
          el('td', { text: entry.profile ?? '' }),
        ),
      ),
    );
    wrap.hidden = found.length === 0;
    none.hidden = found.length !== 0;
    none.textContent = job.running
      ? 'No switch has answered yet.'
      : "No switch answered to any of the site's profiles.";

    // What became of the result once it is stored.
    note.hidden = job.running || Boolean(tracker.error);
    if (!note.hidden) {
      const name = `"${current.name}"`;
      const missing = (current.switch_details ?? []).filter((entry) => entry.not_seen).length;
      const kept =
        missing > 0
          ? ` ${plural(missing, 'switch', 'switches')} of the site not seen by the last discovery ` +
            `${missing === 1 ? 'stays' : 'stay'} in its list until you remove them.`
          : '';
      if (found.length === 0) {
        note.textContent = `No switch was added to ${name}.${kept}`;
      } else {
        const stored = `The ${plural(found.length, 'switch', 'switches')} found are in the switch list of ${name}`;
        note.textContent = current.active
          ? `${stored}, and the monitor polls them: it is the active site.${kept}`
          : `${stored}. ${name} is not the active site: its switches are stored with the site and ` +
            `will be monitored when the site is activated.${kept}`;
      }
    }
  }

  container.append(card.element);
  tracker.watch(container, show);
  return tracker;
}
