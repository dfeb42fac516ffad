// Quelmo dashboard: the card every tool is built on (the Tools area, and a site's discovery).
//
// One card: a title and an intro, a form (the tool's fields and its submit button) or a single
// action button in the header, then a status line, a progress bar for jobs that count their
// steps, an error area and the results. The card also knows the two ways a tool's state is
// shown: a background job the server counts through (JobTracker), and one request and its
// answer (RequestTracker); each view keeps only what its own results look like.
//
// Element ids follow the card's `id`: <id>-card, <id>-form, <id>-status, <id>-progress.

import { el, errorParagraph } from '../../ui.js';
import { tookText } from './tool_tasks.js';

export class ToolCard {
  /**
   * `fields`: the form's labelled inputs ({ label }, as tool_widgets.js makes them), in order,
   * then the submit button named `submitLabel` and the `buttons`. Without fields, `action` ({ id,
   * label }) is a plain button in the header instead of a form. `above` goes between the intro
   * and the form, `results` (an element, else an empty one) after the error area.
   */
  constructor({ id, title, intro, fields = null, submitLabel, buttons = [], action = null, above = [], progress = false, results = null }) {
    this.status = el('p', { class: 'message message-info tool-status', id: `${id}-status`, hidden: true, attrs: { role: 'status' } });
    this.meter = progress ? el('progress', { class: 'tool-progress', id: `${id}-progress`, max: 1, value: 0, hidden: true }) : null;
    this.error = el('div');
    this.results = results ?? el('div', { class: 'tool-results' });
    let heading = el('h2', { text: title });
    if (fields) {
      this.submit = el('button', { type: 'submit', class: 'button button-primary', text: submitLabel });
      // method="post": should the script ever not run, the form's values still never reach a URL.
      this.form = el(
        'form',
        { class: 'toolbar tool-form', id: `${id}-form`, method: 'post' },
        fields.map((field) => field.label),
        this.submit,
        buttons,
      );
    } else {
      this.submit = el('button', { type: 'button', class: 'button button-primary', id: action.id, text: action.label });
      this.form = null;
      heading = el('div', { class: 'card-header' }, heading, this.submit);
    }
    this.element = el(
      'div',
      { class: 'card', id: `${id}-card` },
      heading,
      el('p', { class: 'muted', text: intro }),
      above,
      this.form,
      this.status,
      this.meter,
      this.error,
      this.results,
    );
  }

  /**
   * Shows `text` in the status line; `busy` adds the spinner, `kind` ("info", "error",
   * "success") the look. An empty text hides the line.
   */
  say(text, { busy = false, kind = 'info' } = {}) {
    this.status.className = `message message-${kind} tool-status`;
    this.status.classList.toggle('busy', busy);
    this.status.textContent = text;
    this.status.hidden = !text;
  }

  /** Shows `message` in the error area; none clears it. */
  showError(message) {
    this.error.replaceChildren(...(message ? [errorParagraph(message)] : []));
  }

  /**
   * Calls `start()` on each submit (or click of the header's button) with the button held and
   * the error area cleared; a failure is shown in the error area. The button is held afterwards
   * while `tracker` runs.
   */
  onSubmit(start, tracker = null) {
    const go = async (event) => {
      event.preventDefault();
      this.submit.disabled = true;
      this.showError(null);
      try {
        await start();
      } catch (err) {
        this.showError(err.message);
      } finally {
        this.submit.disabled = Boolean(tracker?.running);
      }
    };
    if (this.form) this.form.addEventListener('submit', go);
    else this.submit.addEventListener('click', go);
  }

  /**
   * On each submit: `run(values, results)` fills the results from the form's values (by field
   * name) while the status line says `busyText`, then it tells how long that took; a failure
   * takes the place of the results.
   */
  runOnSubmit(busyText, run) {
    this.form.addEventListener('submit', async (event) => {
      event.preventDefault();
      this.submit.disabled = true;
      this.say(busyText, { busy: true });
      this.results.replaceChildren();
      const started = performance.now();
      try {
        await run(Object.fromEntries(new FormData(this.form)), this.results);
        this.say(`Done in ${((performance.now() - started) / 1000).toFixed(1)} s.`);
      } catch (err) {
        this.say('');
        this.results.replaceChildren(errorParagraph(err.message));
      } finally {
        this.submit.disabled = false;
      }
    });
  }

  /**
   * Shows the state of the job `tracker` follows in the status line and the progress bar
   * (`done` of `total`): "looking up" while its first answer is awaited, `running(job)` while
   * it runs, else `finished(job, took)` (`took` is " · took 1.2 s" or empty) in the look
   * `kind(job)`. Returns the job, or null when there is none to show (the results are then
   * hidden).
   */
  showJob(tracker, { lookingUp, running, finished, kind = () => 'success' }) {
    const job = tracker.job;
    if (this.meter) {
      this.meter.hidden = !job?.running;
      this.meter.max = Math.max(1, job?.total ?? 1);
      this.meter.value = job?.done ?? 0;
    }
    if (!job) {
      this.say(tracker.id ? lookingUp : '', { busy: Boolean(tracker.id) });
      this.results.hidden = true;
      return null;
    }
    if (job.running) {
      this.say(running(job), { busy: true });
    } else {
      const took = tookText(tracker.startedAt, tracker.finishedAt);
      this.say(finished(job, took ? ` · ${took}` : ''), { kind: kind(job) });
    }
    this.results.hidden = false;
    return job;
  }

  /**
   * Shows the state of the request `tracker` follows: `running(input)` with the spinner while
   * it runs, its failure in place of the results. Returns the answer to show, or null (running,
   * failed or none yet; the results are then cleared or hold the failure).
   */
  showRequest(tracker, running) {
    if (tracker.running) {
      this.say(running(tracker.input), { busy: true });
      this.results.replaceChildren();
      return null;
    }
    this.say('');
    if (tracker.error) this.results.replaceChildren(errorParagraph(tracker.error.message));
    else if (!tracker.result) this.results.replaceChildren();
    return tracker.error ? null : tracker.result;
  }
}
