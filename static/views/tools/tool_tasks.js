// Quelmo dashboard: work of the Tools area that goes on while the user is elsewhere.
//
// A sweep, a discovery, a traceroute or a throughput test can take a minute, and the Tools view
// is rebuilt on every visit. The trackers here live in module state, which lasts as long as the
// page: a view watches its tracker while it renders and is told of every change until its node
// has left the page, so a user who comes back finds the work still shown and updating.
//
// - RequestTracker: one request at a time (traceroute, iperf3), its input, result or error.
// - JobTracker: a job the server runs in the background and answers about by id (ping sweep,
//   discovery, ping plot). It polls the job until the job no longer runs. The job's id is also
//   kept in sessionStorage (the id only, never what the job was started with), so a reload of
//   the page attaches to it again.

import { api } from '../../ui.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Something views watch; each watcher is dropped once its node has left the page. */
class Watched {
  #watchers = new Set();

  /** Calls `fn(this)` now and after every change, for as long as `node` is on the page. */
  watch(node, fn) {
    this.#watchers.add({ node, fn });
    fn(this);
  }

  changed() {
    for (const watcher of [...this.#watchers]) {
      if (!watcher.node.isConnected) this.#watchers.delete(watcher);
      else watcher.fn(this);
    }
  }
}

/** How long an operation took, as text ("took 1.2 s"); empty when it is not known. */
export function tookText(startedAt, finishedAt) {
  if (!startedAt || !finishedAt) return '';
  return `took ${((finishedAt - startedAt) / 1000).toFixed(1)} s`;
}

/**
 * One request at a time and its outcome: { running, input, result, error, startedAt,
 * finishedAt } (times from Date.now()).
 */
export class RequestTracker extends Watched {
  running = false;
  input = null;
  result = null;
  error = null;
  startedAt = null;
  finishedAt = null;
  pending = null;

  /**
   * Runs `request(input)` unless one is under way (then returns the one under way). Watchers
   * hear of the start and of the end; a failure is kept in `error`, never thrown.
   */
  run(input, request) {
    if (this.running) return this.pending;
    Object.assign(this, { running: true, input, result: null, error: null, startedAt: Date.now(), finishedAt: null });
    this.changed();
    this.pending = (async () => {
      try {
        this.result = await request(input);
      } catch (err) {
        this.error = err;
      } finally {
        this.running = false;
        this.finishedAt = Date.now();
        this.changed();
      }
    })();
    return this.pending;
  }
}

/**
 * A background job of the server, known by its id and polled with GET `url(id)` every
 * `periodMs` while it runs. State: { id, job (the last answer), error (text of the last failed
 * poll), startedAt, finishedAt } (times from Date.now(); finishedAt only when this page saw the
 * job running and then finished).
 */
export class JobTracker extends Watched {
  id = null;
  job = null;
  error = null;
  startedAt = null;
  finishedAt = null;
  #generation = 0;
  #sawRunning = false;

  constructor({ storageKey, url, periodMs = 1000 }) {
    super();
    this.storageKey = storageKey;
    this.url = url;
    this.periodMs = periodMs;
  }

  /** True while the job runs, as far as the last answer tells. */
  get running() {
    return Boolean(this.job?.running);
  }

  /**
   * Follows the job `id`, shown as `initial` until the first answer (a job just started);
   * follows it from now on instead of the one before.
   */
  attach(id, initial = null, startedAt = Date.now()) {
    this.#generation += 1;
    Object.assign(this, { id, job: initial, error: null, startedAt, finishedAt: null });
    this.#sawRunning = Boolean(initial?.running);
    this.#store({ id, startedAt });
    this.changed();
    this.#poll(this.#generation);
  }

  /**
   * Attaches to the job kept in sessionStorage when this page follows none yet (after a reload);
   * a job the server no longer knows is forgotten quietly.
   */
  resume() {
    if (this.id) return;
    const stored = this.#stored();
    if (!stored?.id) return;
    this.#generation += 1;
    Object.assign(this, { id: stored.id, job: null, error: null, startedAt: stored.startedAt ?? null, finishedAt: stored.finishedAt ?? null });
    this.#sawRunning = false;
    this.#poll(this.#generation, { quietWhenGone: true });
  }

  /** Asks for the job's state now, besides the regular polls (after a stop, for instance). */
  async refresh() {
    if (!this.id) return;
    const generation = this.#generation;
    try {
      const job = await api(this.url(this.id));
      if (generation === this.#generation) this.#take(job);
    } catch (err) {
      if (generation === this.#generation) {
        this.error = err.message;
        this.changed();
      }
    }
  }

  /** Stops following the job and forgets it. */
  forget() {
    this.#generation += 1;
    Object.assign(this, { id: null, job: null, error: null, startedAt: null, finishedAt: null });
    sessionStorage.removeItem(this.storageKey);
    this.changed();
  }

  #take(job) {
    this.job = job;
    this.error = null;
    if (job.running) {
      this.#sawRunning = true;
    } else if (this.#sawRunning && !this.finishedAt) {
      this.finishedAt = Date.now();
      this.#store({ id: this.id, startedAt: this.startedAt, finishedAt: this.finishedAt });
    }
    this.changed();
  }

  async #poll(generation, { quietWhenGone = false } = {}) {
    let first = true;
    while (generation === this.#generation) {
      if (!first) await sleep(this.periodMs);
      if (generation !== this.#generation) return;
      first = false;
      let job;
      try {
        job = await api(this.url(this.id));
      } catch (err) {
        if (generation !== this.#generation) return;
        if (err.status === 404) {
          if (quietWhenGone && !this.job) return this.forget();
          this.error = err.message;
          this.job = this.job ? { ...this.job, running: false } : null;
          sessionStorage.removeItem(this.storageKey);
          this.changed();
          return;
        }
        // The server may be restarting: say so and try again a little later.
        this.error = err.message;
        this.changed();
        await sleep(this.periodMs);
        continue;
      }
      if (generation !== this.#generation) return;
      this.#take(job);
      if (!job.running) return;
    }
  }

  #store(value) {
    try {
      sessionStorage.setItem(this.storageKey, JSON.stringify(value));
    } catch {
      // Storage may be full or refused; the job is then followed for this page's life only.
    }
  }

  #stored() {
    try {
      return JSON.parse(sessionStorage.getItem(this.storageKey) ?? 'null');
    } catch {
      return null;
    }
  }
}
