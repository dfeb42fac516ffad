// Quelmo dashboard: small inline trend lines (SVG) for table cells.
//
// A sparkline has a fixed number of slots, newest at the right edge, so that the lines of
// different rows line up poll for poll; a switch with a short history draws in the right-hand
// slots only. A null value (a failed poll) leaves a gap. The vertical scale is fixed (0 to
// `max`), so rows compare at a glance and a flat 2 % load does not look like a spike.

const SVG_NS = 'http://www.w3.org/2000/svg';
const WIDTH = 72;
const HEIGHT = 20;

/** The "d" attribute of the path drawing `values` in `slots` slots, scaled to 0..max. */
export function sparklinePath(values, slots, max) {
  const step = (WIDTH - 2) / Math.max(1, slots - 1);
  const offset = slots - values.length;
  const parts = [];
  let drawing = false;
  values.forEach((value, i) => {
    const n = Number(value);
    if (value === null || value === undefined || !Number.isFinite(n)) {
      drawing = false;
      return;
    }
    const x = 1 + (offset + i) * step;
    const y = HEIGHT - 1 - (Math.max(0, Math.min(max, n)) / max) * (HEIGHT - 2);
    const point = `${x.toFixed(1)} ${y.toFixed(1)}`;
    if (drawing) {
      parts.push(`L${point}`);
    } else {
      // A segment of one point is drawn as a dot (round line caps).
      parts.push(`M${point}`, 'h0.01');
      drawing = true;
    }
  });
  return parts.join('');
}

/** A new, empty sparkline; fill it with setSparkline(). */
export function sparkline() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'sparkline');
  svg.setAttribute('viewBox', `0 0 ${WIDTH} ${HEIGHT}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('role', 'img');
  const baseline = document.createElementNS(SVG_NS, 'line');
  baseline.setAttribute('class', 'sparkline-base');
  baseline.setAttribute('x1', '0');
  baseline.setAttribute('x2', String(WIDTH));
  baseline.setAttribute('y1', String(HEIGHT - 0.5));
  baseline.setAttribute('y2', String(HEIGHT - 0.5));
  const line = document.createElementNS(SVG_NS, 'path');
  line.setAttribute('class', 'sparkline-line');
  svg.append(baseline, line);
  return svg;
}

/**
 * Draws `values` (oldest first) in `svg` over `slots` slots; `label` is what it shows in words
 * (its accessible name). Leaves the drawing alone when nothing changed.
 */
export function setSparkline(svg, values, { slots, max = 100, label }) {
  const d = sparklinePath(values, slots, max);
  const line = svg.lastChild;
  if (line.getAttribute('d') !== d) line.setAttribute('d', d);
  if (svg.getAttribute('aria-label') !== label) svg.setAttribute('aria-label', label);
}
