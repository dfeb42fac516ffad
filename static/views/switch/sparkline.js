// Quelmo dashboard: small inline trend lines (SVG) for table cells.
//
// A sparkline has a fixed number of slots, newest at the right edge, so that the lines of
// different rows line up poll for poll; a switch with a short history draws in the right-hand
// slots only. A null value (a failed poll) leaves a gap. The vertical scale is fixed (0 to
// `max`), so rows compare at a glance and a flat 2 % load does not look like a spike.

const SVG_NS = 'http://www.w3.org/2000/svg';
const WIDTH = 56;
const HEIGHT = 20;

/** Where value `i` of `count` values in `slots` slots is drawn, null for a gap. */
function pointOf(value, i, count, slots, max) {
  const n = Number(value);
  if (value === null || value === undefined || !Number.isFinite(n)) return null;
  const step = (WIDTH - 2) / Math.max(1, slots - 1);
  const x = 1 + (slots - count + i) * step;
  const y = HEIGHT - 1 - (Math.max(0, Math.min(max, n)) / max) * (HEIGHT - 2);
  return { x: x.toFixed(1), y: y.toFixed(1) };
}

/** The "d" attribute of the path drawing `values` in `slots` slots, scaled to 0..max. */
export function sparklinePath(values, slots, max) {
  const parts = [];
  let drawing = false;
  values.forEach((value, i) => {
    const at = pointOf(value, i, values.length, slots, max);
    if (!at) {
      drawing = false;
      return;
    }
    const point = `${at.x} ${at.y}`;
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

function setAttribute(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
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
  // The latest value stands out, also when it is the only one.
  const last = document.createElementNS(SVG_NS, 'circle');
  last.setAttribute('class', 'sparkline-last');
  last.setAttribute('r', '2');
  svg.append(baseline, line, last);
  return svg;
}

/**
 * Draws `values` (oldest first) in `svg` over `slots` slots; `label` is what it shows in words
 * (its accessible name). Leaves the drawing alone when nothing changed.
 */
export function setSparkline(svg, values, { slots, max = 100, label }) {
  const [, line, last] = svg.children;
  setAttribute(line, 'd', sparklinePath(values, slots, max));
  const at = values.length ? pointOf(values.at(-1), values.length - 1, values.length, slots, max) : null;
  setAttribute(last, 'visibility', at ? 'visible' : 'hidden');
  if (at) {
    setAttribute(last, 'cx', at.x);
    setAttribute(last, 'cy', at.y);
  }
  setAttribute(svg, 'aria-label', label);
}
