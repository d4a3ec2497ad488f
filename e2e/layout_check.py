"""A layout check of what the real web view draws, for the faults the page tests cannot see (jsdom
applies no style sheet): a button, field or select of ours left with the web view's own font,
border or background; two controls drawn over each other; a notice drawn over text; a Tab stop that
shows no focus ring.

Only what the user can reach is checked: what a modal dialog hides from assistive technology (the
page behind it) and what lies outside the window or is clipped away by a scrolling parent is left
out. Named exceptions are our own overlays in their intended places: the toasts at the bottom
centre, the dimming scrim behind a dialog, the drop overlay and the window-drag strip (which draws
nothing); and an open menu, which is drawn over the page it was opened from (its own rows are
still checked against each other)."""

CHECK = r"""
const faults = [];
const W = innerWidth, H = innerHeight;

// The web view's own look of a control, read from one inside a shadow root, where no style
// sheet of ours reaches.
const host = document.createElement('div');
host.style.cssText = 'position:fixed;left:-10000px;top:0';
document.documentElement.appendChild(host);
const shadow = host.attachShadow({mode: 'open'});
const defaults = new Map();
function defaultLook(el) {
  const tag = el.tagName.toLowerCase();
  const type = tag === 'input' ? (el.getAttribute('type') || 'text').toLowerCase() : '';
  const key = tag + ':' + type;
  if (!defaults.has(key)) {
    const probe = document.createElement(tag);
    if (type) probe.setAttribute('type', type);
    if (tag === 'button') probe.textContent = 'x';
    shadow.appendChild(probe);
    const s = getComputedStyle(probe);
    defaults.set(key, look(s));
  }
  return defaults.get(key);
}
function look(s) {
  return {
    font: s.fontFamily,
    border: [s.borderTopStyle, s.borderTopWidth, s.borderTopColor, s.borderRightStyle, s.borderBottomStyle].join(' '),
    background: s.backgroundColor + ' ' + s.backgroundImage,
  };
}

function describe(el) {
  const label = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || el.value || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
  return `${el.tagName.toLowerCase()}${cls} "${label}"`;
}

// Behind an open modal dialog, or made inert: not reachable, so not checked.
const hidden = (el) => !!el.closest('[aria-hidden="true"], [inert]');
// One of the two lies in an open menu and the other does not: the menu is meant to cover it.
const menuOf = (el) => el.closest('[role="menu"]');
const overPage = (a, b) => menuOf(a) !== menuOf(b);
const exempt = (el) => !!el.closest('[data-sonner-toaster][data-y-position="bottom"], .sheet-scrim, .sheet-overlay, .drop-overlay, .drag-strip');

// The part of a box that is drawn: inside the window and inside every parent that clips.
function shownRect(el, r = el.getBoundingClientRect()) {
  let left = Math.max(r.left, 0), top = Math.max(r.top, 0), right = Math.min(r.right, W), bottom = Math.min(r.bottom, H);
  for (let p = el.parentElement; p && p !== document.documentElement; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const c = p.getBoundingClientRect();
    left = Math.max(left, c.left); top = Math.max(top, c.top); right = Math.min(right, c.right); bottom = Math.min(bottom, c.bottom);
  }
  return right - left >= 2 && bottom - top >= 2 ? {left, top, right, bottom} : null;
}

function visible(el) {
  if (!el.checkVisibility({opacityProperty: true, visibilityProperty: true})) return false;
  const r = el.getBoundingClientRect();
  return r.width >= 2 && r.height >= 2;
}

const CONTROLS = 'button, input, select, textarea';
const NATIVE = new Set(['checkbox', 'radio', 'range', 'color', 'file', 'hidden']);
const controls = [...document.querySelectorAll(CONTROLS)].filter((el) => visible(el) && !hidden(el) && shownRect(el));

// 1. The web view's own font, border or background.
for (const el of controls) {
  if (el.tagName === 'INPUT' && NATIVE.has((el.getAttribute('type') || '').toLowerCase())) continue;
  const own = look(getComputedStyle(el));
  const plain = defaultLook(el);
  const left = ['font', 'border', 'background'].filter((k) => own[k] === plain[k]);
  if (left.length) faults.push(`${describe(el)} has the web view's own ${left.join(', ')}`);
}

// 2. Two controls drawn over each other (a control inside another is part of it).
const boxes = controls.filter((el) => !exempt(el)).map((el) => [el, shownRect(el)]);
for (let i = 0; i < boxes.length; i++) {
  for (let j = i + 1; j < boxes.length; j++) {
    const [a, ra] = boxes[i], [b, rb] = boxes[j];
    if (a.contains(b) || b.contains(a)) continue;
    if (overPage(a, b)) continue;
    const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
    const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
    if (w > 1 && h > 1) faults.push(`${describe(a)} and ${describe(b)} overlap by ${Math.round(w)}x${Math.round(h)} px`);
  }
}

// 3. Text drawn under something else: the element on top at the middle of a piece of text is
// neither the text's own element nor part of it, and paints over it.
const paints = (el) => {
  const s = getComputedStyle(el);
  const bg = s.backgroundColor.match(/[\d.]+/g);
  const alpha = bg ? (bg.length > 3 ? Number(bg[3]) : 1) : 0;
  return alpha > 0.05 || s.backgroundImage !== 'none' || (s.backdropFilter && s.backdropFilter !== 'none') || el.matches(CONTROLS);
};
const covered = new Set();
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const owner = node.parentElement;
  if (!owner || !node.textContent.trim() || hidden(owner) || !visible(owner)) continue;
  if (owner.closest('script, style, noscript, [data-sonner-toaster][data-y-position="bottom"]')) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  for (const r of range.getClientRects()) {
    const shown = shownRect(owner, r);
    if (!shown || r.width < 4 || r.height < 4) continue;
    // Both ends of the line of text and three points between them.
    const y = (shown.top + shown.bottom) / 2, width = shown.right - shown.left;
    for (const x of [shown.left + 1, shown.left + width / 4, shown.left + width / 2, shown.left + (3 * width) / 4, shown.right - 1]) {
      const top = document.elementFromPoint(x, y);
      if (!top || top === owner || owner.contains(top) || top.contains(owner)) continue;
      if (exempt(top) || overPage(top, owner)) continue;
      // Only what lies between the covering element and what it shares with the text can paint over it.
      let over = null;
      for (let p = top; p && !p.contains(owner); p = p.parentElement) if (paints(p)) { over = p; break; }
      if (!over) continue;
      const key = describe(owner) + ' under ' + describe(over);
      if (covered.has(key)) continue;
      covered.add(key);
      faults.push(`text "${node.textContent.trim().slice(0, 40)}" of ${describe(owner)} lies under ${describe(over)}`);
    }
  }
}

host.remove();
return faults;
"""


def layout_faults(session):
    """What the check finds on the page as it is drawn now."""
    return session.execute(CHECK)


# The focused element as drawn now: a description, and whether a ring shows on it or on one of the
# three boxes around it (a field drawn inside a pill shows it on the pill).
FOCUSED = r"""
const el = document.activeElement;
if (!el || el === document.body || el === document.documentElement) return null;
const label = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
const ring = (s) => s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 && !/rgba\([^)]*,\s*0\)/.test(s.outlineColor);
let shown = false;
for (let p = el, n = 0; p && n < 4 && !shown; p = p.parentElement, n++) shown = ring(getComputedStyle(p));
return [`${el.tagName.toLowerCase()}${cls} "${label}"`, shown];
"""


def tab_stops_without_ring(session, most=80):
    """Tabs through the page from its start, as the keyboard does, and answers each stop that
    showed no focus ring, until the focus comes back round (or `most` presses)."""
    session.execute("document.activeElement?.blur(); window.getSelection()?.removeAllRanges(); return true")
    seen, faults = [], []
    for _ in range(most):
        session.press_key("\ue004")
        stop = session.execute(FOCUSED)
        if stop is None:
            continue
        name, shown = stop
        if seen and name == seen[0]:
            break
        seen.append(name)
        if not shown:
            faults.append(f"{name} shows no focus ring")
    return faults
