// The window's page: renders the view payload the host builds (the screen
// model plus the consent, permission and pre-approval cards) and turns every
// user action into a call of a bound method. It decides nothing about what
// to show; the payload does. Every text from the payload reaches the
// document as a text node or an attribute value, never as markup.
//
// The whole view is rebuilt from the payload on every change; the little
// state of the page's own (the open dialog and menu, the consent guard, a
// relaunch failure, where the focus was) lives in `page` below and is
// carried across rebuilds.

import { call, onViewChanged } from './bridge.js';

const PRODUCT = 'Zelmiranth';
const MIN_HEIGHT = 360;
const DEFAULT_MAX_HEIGHT = 900;
const SCREEN_MARGIN = 40;
const FAST_REFRESH_MS = 500;
const SLOW_REFRESH_MS = 60000;
const CONSENT_GUARD_MS = 600;
const DEFAULT_PREAPPROVAL_HOURS = 2;
const FALLBACK_DURATIONS = [2, 4, 8];
// Platforms whose window the page sizes to its content.
const FITTED_PLATFORMS = new Set(['darwin', 'linux']);
// Languages the host has texts for; any other code renders English.
const TEXT_LANGUAGES = new Set(['en', 'es', 'de']);
const SVG_NS = 'http://www.w3.org/2000/svg';

// Element actions and the bound method each calls.
const ACTION_METHODS = {
  copy_code: ['CopyCode'],
  reconnect: ['Reconnect'],
  end_session: ['End'],
  send_file: ['SendFile'],
  open_folder: ['OpenFolderAction'],
  audio_off: ['AudioOff'],
  cancel_restart: ['CancelRestart'],
  clear_reattach: ['ClearReattach'],
  cancel_preapproval: ['CancelPreApproval'],
  dismiss_preapproval: ['DismissPreApprovalReceipt'],
  upgrade: ['Upgrade'],
  dismiss_update: ['DismissUpdate'],
  toggle_details: ['ToggleDetails'],
  report_fraud: ['ReportFraud'],
  dismiss_fraud_receipt: ['DismissFraudReceipt'],
  account_action: ['AccountAction'],
  account_yes: ['AnswerAccountConfirm', true],
  account_no: ['AnswerAccountConfirm', false],
  dismiss_owner_change: ['DismissOwnerChange'],
  copy_link: ['CopyEnrollLink'],
  cancel_link: ['CancelEnroll'],
  enroll_open: ['EnrollOpenBrowser'],
  start_run: ['AnswerStartQuestion', true],
  start_not_now: ['AnswerStartQuestion', false],
  install: ['InstallOrUninstall'],
};
const INITIAL_FOCUS_IDS = new Set(['account.no', 'permanent.no', 'start.action']);

// ---- small DOM helpers -------------------------------------------------

// Class tokens built from payload values keep only what a class name may
// hold, so a value cannot add classes of its own.
function token(value) {
  return String(value ?? '').replace(/[^A-Za-z0-9_-]/g, '');
}

function classes(...names) {
  return names.filter(Boolean).join(' ');
}

function append(parent, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(parent, child);
    else if (child instanceof Node) parent.appendChild(child);
    else parent.appendChild(document.createTextNode(String(child)));
  }
}

// h(tag, props, ...children): an element; props set DOM properties for
// `class`, `disabled`, `checked`, `value`, `selected`, `tabIndex`, event
// listeners for on<event>, and attributes for the rest (false or null omits).
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'disabled' || key === 'checked' || key === 'value' || key === 'selected' || key === 'tabIndex') {
      el[key] = value;
    } else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs || {})) el.setAttribute(key, String(value));
  append(el, children);
  return el;
}

function text(value) {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

// "lineBold" -> "line-bold"
function styleClass(style) {
  const s = token(style) || 'line';
  return 't-' + s.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

// ---- artwork -----------------------------------------------------------

function wordmark() {
  return svg('svg', { class: 'brand-wordmark', viewBox: '0 0 334 67', role: 'img', 'aria-label': PRODUCT },
    svg('circle', { cx: 33, cy: 33, r: 22, fill: 'none', stroke: '#ff8a00', 'stroke-width': 8 }),
    svg('path', { d: 'M44 44 L58 58', stroke: '#ff8a00', 'stroke-width': 8, 'stroke-linecap': 'round' }),
    svg('text', { x: 76, y: 46, 'font-size': 38, 'font-weight': 700, fill: 'currentColor' }, PRODUCT));
}

function appMark(className) {
  return svg('svg', { class: className, viewBox: '0 0 22 22', role: 'img', 'aria-label': PRODUCT },
    svg('rect', { x: 0, y: 0, width: 22, height: 22, rx: 5, fill: '#ff8a00' }),
    svg('circle', { cx: 10, cy: 10, r: 5, fill: 'none', stroke: '#0b0b0c', 'stroke-width': 2.2 }),
    svg('path', { d: 'M13.5 13.5 L17 17', stroke: '#0b0b0c', 'stroke-width': 2.2, 'stroke-linecap': 'round' }));
}

function copySymbol() {
  return svg('svg', { class: 'icon-symbol', viewBox: '0 0 18 18', 'aria-hidden': 'true' },
    svg('rect', { x: 6, y: 6, width: 9, height: 9, rx: 2, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.5 }),
    svg('rect', { x: 3, y: 3, width: 9, height: 9, rx: 2, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.5 }));
}

function checkSymbol() {
  return svg('svg', { class: 'icon-symbol', viewBox: '0 0 18 18', 'aria-hidden': 'true' },
    svg('path', { d: 'M3.5 9.5 L7.5 13 L14.5 5', fill: 'none', stroke: 'currentColor', 'stroke-width': 2,
      'stroke-linecap': 'round', 'stroke-linejoin': 'round' }));
}

function globeSymbol() {
  return svg('svg', { class: 'language-globe', viewBox: '0 0 14 14', 'aria-hidden': 'true' },
    svg('circle', { cx: 7, cy: 7, r: 6, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.2 }),
    svg('ellipse', { cx: 7, cy: 7, rx: 2.6, ry: 6, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.2 }),
    svg('path', { d: 'M1 7 H13', stroke: 'currentColor', 'stroke-width': 1.2 }));
}

// ---- the page ----------------------------------------------------------

export function mount(root) {
  const page = {
    payload: null,
    preApprovalOpen: false,
    preApprovalHours: DEFAULT_PREAPPROVAL_HOURS,
    requests: 0,
    lastApplied: 0,
    lastFitted: 0,
    mounted: true,
    refreshTimer: null,
    refreshEvery: 0,
    consentId: '',
    guardTimer: null,
    focusDeny: false,
    openMenu: '',
    relaunchFailed: false,
    relaunchKey: '',
    rendering: false,
    initialFocusShown: new Set(),
    resizeObserver: null,
  };

  const send = (method, ...args) => {
    // Results and failures are ignored: effects come back with the next payload.
    call(method, ...args).catch(() => {});
  };

  function refresh() {
    if (!page.mounted) return;
    const seq = ++page.requests;
    call('GetView').then(
      (reply) => {
        if (!page.mounted || !reply || typeof reply !== 'object' || seq < page.lastApplied) return;
        page.lastApplied = seq;
        apply(reply);
      },
      () => {});
  }

  function apply(payload) {
    const previous = page.payload;
    page.payload = payload;
    const perms = payload.view?.permissions || {};
    const relaunchKey = JSON.stringify([text(perms.relaunchHint), !!perms.showRelaunch]);
    if (relaunchKey !== page.relaunchKey) {
      page.relaunchKey = relaunchKey;
      page.relaunchFailed = false;
    }
    trackConsent(previous, payload);
    scheduleRefresh(payload);
    render();
  }

  // The consent card's guard: a request replacing the shown one keeps the
  // buttons disabled for a moment, so a click aimed at the old request does
  // not land on the new one.
  function trackConsent(previous, payload) {
    const id = payload.consent ? text(payload.consent.requestId) : '';
    const shownId = page.consentId;
    const shown = !!(previous && previous.consent) && shownId !== '';
    page.consentId = id;
    if (!id) {
      clearGuard();
      return;
    }
    if (!shown) {
      clearGuard();
      page.focusDeny = true;
    } else if (id !== shownId) {
      clearGuard();
      page.guardTimer = setTimeout(() => {
        page.guardTimer = null;
        if (!page.mounted) return;
        page.focusDeny = true;
        render();
      }, CONSENT_GUARD_MS);
    }
  }

  function clearGuard() {
    if (page.guardTimer !== null) clearTimeout(page.guardTimer);
    page.guardTimer = null;
  }

  function scheduleRefresh(payload) {
    const view = payload.view || {};
    const fast = payload.card === 'recovery' || !!view.showRecoveryNote || !!payload.consent;
    const slow = !!view.showReattach || !!view.showPreApprovalArmed;
    const every = fast ? FAST_REFRESH_MS : slow ? SLOW_REFRESH_MS : 0;
    if (every === page.refreshEvery) return;
    if (page.refreshTimer !== null) clearInterval(page.refreshTimer);
    page.refreshTimer = every ? setInterval(refresh, every) : null;
    page.refreshEvery = every;
  }

  function runAction(action, element) {
    action = text(action);
    if (!action) return;
    if (action.startsWith('access:')) {
      send('AccessAction', action.slice(7));
      return;
    }
    if (action === 'arm_preapproval') {
      openPreApproval();
      return;
    }
    if (action === 'set_autostart') {
      send('SetAutostart', !element?.checked);
      return;
    }
    const target = Object.hasOwn(ACTION_METHODS, action) ? ACTION_METHODS[action] : null;
    if (target) send(...target);
  }

  function openPreApproval() {
    const pre = page.payload?.preApproval || {};
    page.preApprovalOpen = true;
    page.preApprovalHours = Number.isInteger(pre.defaultHours) ? pre.defaultHours : DEFAULT_PREAPPROVAL_HOURS;
    render({ focus: 'preapproval.cancel' });
  }

  function closePreApproval() {
    page.preApprovalOpen = false;
    render();
  }

  // ---- rendering ----

  function render(opts = {}) {
    if (!page.mounted) return;
    const active = document.activeElement;
    const focusKey = opts.focus || (active && root.contains(active) ? active.getAttribute('data-focus') : null);
    const payload = page.payload;
    document.documentElement.lang = languageOf(payload);
    const built = payload ? buildWindow(payload) : { node: h('div', { class: 'window' }) };
    // Replacing the focused element moves the focus; that is no user's doing.
    page.rendering = true;
    try {
      root.replaceChildren(built.node);
      restoreFocus(focusKey, built.initialFocus);
    } finally {
      page.rendering = false;
    }
    observeTop();
    fit();
  }

  function restoreFocus(key, initialFocus) {
    let target = null;
    if (page.focusDeny) {
      target = root.querySelector('[data-focus="consent.deny"]');
      if (target && !target.disabled) page.focusDeny = false;
      else target = null;
    }
    if (!target && initialFocus) target = initialFocus;
    if (!target && key) target = root.querySelector(`[data-focus="${CSS.escape(key)}"]`);
    if (target) target.focus({ preventScroll: true });
  }

  function languageOf(payload) {
    const code = text(payload?.language);
    return TEXT_LANGUAGES.has(code) ? code : 'en';
  }

  function buildWindow(payload) {
    const screen = payload.screen || {};
    const ctx = { initialFocus: null, seenInitial: new Set() };
    const content = h('div', { class: 'content', 'data-header': text(screen.header) },
      header(screen),
      h('div', { class: 'top' }, list(screen.top).map((b, i) => block(b, `top.${i}`, payload, ctx))),
      h('div', { class: 'middle', 'data-scroll': 'middle' }, list(screen.middle).map((b, i) => block(b, `middle.${i}`, payload, ctx))),
      h('div', { class: 'spacer' }),
      h('div', { class: 'footer row', 'data-row': 'footer' }, list(screen.footer).map((e, i) => element(e, `footer.${i}`, ctx))),
      languageSwitch(payload));
    // Initial focus goes to a named button only when it first appears.
    for (const id of page.initialFocusShown) if (!ctx.seenInitial.has(id)) page.initialFocusShown.delete(id);
    for (const id of ctx.seenInitial) page.initialFocusShown.add(id);
    const node = h('div', { class: classes('window', payload.consent && 'pending-mode') },
      content,
      page.preApprovalOpen ? preApprovalDialog(payload) : null);
    return { node, initialFocus: ctx.initialFocus };
  }

  function header(screen) {
    if (screen.header === 'full') {
      return h('div', { class: 'brand-block' },
        wordmark(),
        h('p', { class: 'brand-subtitle t-subtitle', 'data-el': 'header.subtitle' }, text(screen.subtitle)));
    }
    return h('div', { class: 'brand-block brand-compact' });
  }

  function block(b, key, payload, ctx) {
    if (!b || typeof b !== 'object') return null;
    const id = text(b.id);
    if (b.kind === 'consent') {
      return h('div', { class: 'block-own', 'data-block-own': id }, payload.consent ? consentCard(payload) : null);
    }
    if (b.kind === 'permissions') {
      return h('div', { class: 'block-own', 'data-block-own': id }, permissionCard(payload));
    }
    const section = h('section', { class: classes('block', 'block-' + token(b.kind)), 'data-block': id });
    const elements = list(b.elements);
    // Runs of equal box, then rows inside each run.
    let i = 0;
    while (i < elements.length) {
      const box = text(elements[i]?.box);
      let j = i;
      while (j < elements.length && text(elements[j]?.box) === box) j++;
      const rows = rowsOf(elements, i, j, `${key}.${id}`, ctx);
      section.appendChild(box ? h('div', { class: classes('box', 'box-' + token(box)) }, rows) : rowsFragment(rows));
      i = j;
    }
    return section;
  }

  function rowsFragment(nodes) {
    const frag = document.createDocumentFragment();
    append(frag, nodes);
    return frag;
  }

  function rowsOf(elements, from, to, key, ctx) {
    const out = [];
    let i = from;
    while (i < to) {
      const row = text(elements[i]?.row);
      if (!row) {
        out.push(element(elements[i], `${key}.${i}`, ctx));
        i++;
        continue;
      }
      let j = i;
      while (j < to && text(elements[j]?.row) === row) j++;
      const members = [];
      for (let k = i; k < j; k++) members.push(element(elements[k], `${key}.${k}`, ctx));
      out.push(h('div', { class: classes('row', elements[i]?.indent && 'row-indent'), 'data-row': row }, members));
      i = j;
    }
    return out;
  }

  function element(e, key, ctx) {
    if (!e || typeof e !== 'object') return null;
    const kind = text(e.kind);
    const id = text(e.id);
    const base = classes('el', 'el-' + token(kind), e.end && 'el-end', e.edge && 'el-edge', e.indent && 'el-indent');
    const onclick = (ev) => runAction(e.action, ev.currentTarget);
    switch (kind) {
      case 'split':
        return splitButton(e, key, base);
      case 'disclosure':
        return h('button', { type: 'button', class: classes(base, 't-title'), 'data-el': id, 'data-focus': key,
          'aria-expanded': e.checked ? 'true' : 'false', onclick }, text(e.text));
      case 'step':
        return h('p', { class: classes(base, 't-line', e.checked && 'step-done', e.disabled && 'step-later'),
          'data-el': id, 'data-mark': text(e.mark) }, text(e.text));
      case 'code':
        return h('div', { class: classes(base, 't-code'), 'data-el': id }, text(e.text));
      case 'icon':
        return h('button', { type: 'button', class: base, 'data-el': id, 'data-focus': key, disabled: !!e.disabled,
          'aria-label': text(e.text), title: text(e.hint) || text(e.text), onclick },
          e.checked ? checkSymbol() : copySymbol());
      case 'button': {
        const button = h('button', { type: 'button', class: classes(base, 'btn', e.emphasis && 'btn-' + token(e.emphasis)),
          'data-el': id, 'data-focus': key, disabled: !!e.disabled, title: text(e.hint) || null, onclick }, text(e.text));
        if (INITIAL_FOCUS_IDS.has(id)) {
          ctx.seenInitial.add(id);
          if (!page.initialFocusShown.has(id) && !ctx.initialFocus) ctx.initialFocus = button;
        }
        return button;
      }
      case 'link':
        return h('button', { type: 'button', class: base, 'data-el': id, 'data-focus': key, disabled: !!e.disabled,
          title: text(e.hint) || null, onclick }, text(e.text));
      case 'check':
        return h('label', { class: classes(base, 't-small'), 'data-el': id },
          h('input', { type: 'checkbox', checked: !!e.checked, disabled: !!e.disabled, 'data-focus': key,
            onchange: (ev) => {
              // The host owns the box's state: show what it last said until it answers.
              const box = ev.currentTarget;
              box.checked = !!e.checked;
              runAction(e.action, box);
            } }),
          text(e.text));
      default:
        return h('p', { class: classes(base, styleClass(e.style), e.dot && 'el-dot'), 'data-el': id,
          title: id === 'footer.status' ? text(e.text) : null }, text(e.text));
    }
  }

  function splitButton(e, key, base) {
    const menu = list(e.menu);
    const open = page.openMenu === key && !e.disabled;
    const names = menu.map((m) => text(m?.text)).join(', ');
    const wrap = h('div', { class: classes(base, 'split', e.emphasis && 'split-' + token(e.emphasis)), 'data-el': text(e.id),
      onkeydown: (ev) => {
        if (ev.key === 'Escape' && page.openMenu === key) {
          ev.stopPropagation();
          page.openMenu = '';
          render({ focus: `${key}.arrow` });
        }
      },
      onfocusout: (ev) => {
        if (page.rendering) return;
        if (page.openMenu === key && !(ev.relatedTarget && wrap.contains(ev.relatedTarget))) {
          page.openMenu = '';
          // Let the focus settle on its new target before rebuilding.
          queueMicrotask(render);
        }
      } },
      h('button', { type: 'button', class: 'split-main', 'data-focus': `${key}.main`, disabled: !!e.disabled,
        title: text(e.hint) || null, onclick: () => runAction(e.action, null) }, text(e.text)),
      h('button', { type: 'button', class: 'split-arrow', 'data-focus': `${key}.arrow`, disabled: !!e.disabled,
        'aria-haspopup': 'menu', 'aria-expanded': open ? 'true' : 'false', 'aria-label': names,
        onclick: () => {
          page.openMenu = open ? '' : key;
          render({ focus: open ? `${key}.arrow` : `${key}.menu.0` });
        } }, '▾'),
      open ? h('div', { class: 'split-menu', role: 'menu' }, menu.map((m, i) =>
        h('button', { type: 'button', role: 'menuitem', 'data-focus': `${key}.menu.${i}`,
          onclick: () => {
            page.openMenu = '';
            runAction(m?.action, null);
            render({ focus: `${key}.arrow` });
          } }, text(m?.text)))) : null);
    return wrap;
  }

  function consentCard(payload) {
    const c = payload.consent;
    const id = text(c.requestId);
    const guarded = page.guardTimer !== null;
    const operator = h('p', { class: 'consent-identity' }, text(c.operator));
    const ready = text(c.approveReadyText);
    const card = h('section', { class: 'card consent-card', role: 'dialog', 'aria-modal': 'false',
      'aria-labelledby': 'consent-title',
      onkeydown: (ev) => {
        if (ev.key !== 'Enter' && ev.key !== ' ') return;
        if (!ev.target.closest('[data-consent-button]')) ev.preventDefault();
      } },
      h('div', { class: 'consent-brand' }, appMark('consent-brand-mark')),
      h('h2', { class: 'card-title consent-title', id: 'consent-title', tabIndex: -1 }, text(payload.view?.title)),
      c.operatorNote ? h('div', { class: 'consent-operator-block' }, operator,
        h('p', { class: 'consent-operator-note' }, text(c.operatorNote))) : operator,
      list(c.identityLines).map((line) => h('p', { class: 'consent-identity-line' }, text(line))),
      c.ownerBadge ? h('p', { class: 'consent-owner' }, text(c.ownerBadge)) : null,
      c.transferLine ? h('p', { class: 'consent-owner' }, text(c.transferLine)) : null,
      h('p', { class: 'card-body' }, text(c.accessText)),
      h('p', { class: 'card-hint' }, text(c.remainingText)),
      h('p', { class: 'consent-disclosure' }, text(c.disclosure)),
      c.scamWarning ? h('p', { class: 'consent-warning', role: 'note' }, text(c.scamWarning)) : null,
      ready ? h('div', { class: 'sr-only', 'aria-live': 'polite' }, c.approveEnabled ? ready : '') : null,
      h('div', { class: 'card-actions consent-actions' },
        h('button', { type: 'button', class: 'secondary-btn', 'data-consent-button': 'deny', 'data-focus': 'consent.deny',
          disabled: guarded, onclick: () => send('Deny', id) }, text(c.denyLabel)),
        h('button', { type: 'button', class: 'primary-btn', 'data-consent-button': 'approve', 'data-focus': 'consent.approve',
          disabled: guarded || !c.approveEnabled,
          onclick: () => send('Approve', id, list(c.permissions).map(text)) }, text(c.approveLabel))),
      c.reportLabel ? h('button', { type: 'button', class: 'fraud-report-btn consent-report', 'data-consent-button': 'report',
        'data-focus': 'consent.report', disabled: guarded, onclick: () => send('ReportFraudConsent', id) },
        text(c.reportLabel)) : null);
    return card;
  }

  function permissionCard(payload) {
    const p = payload.view?.permissions;
    if (!p || !p.show) return null;
    const labels = payload.labels || {};
    return h('section', { class: 'card permission-card' },
      h('h2', { class: 'card-title' }, text(p.title)),
      p.locationNotice ? h('p', { class: 'permission-warning' }, text(p.locationNotice)) : null,
      h('ul', { class: 'permission-list' }, list(p.rows).map((r, i) => h('li', { class: 'permission-row' },
        h('span', { class: classes('permission-status', r?.granted ? 'granted' : 'missing'), role: 'img',
          'aria-label': text(r?.granted ? labels.granted : labels.notGranted) }, r?.granted ? '✓' : '○'),
        h('div', { class: 'permission-text' },
          h('span', { class: 'permission-label' }, text(r?.label)),
          r?.hint ? h('span', { class: 'permission-hint' }, text(r.hint)) : null),
        r?.showAction ? h('button', { type: 'button', class: 'secondary-btn permission-action', 'data-focus': `perm.${i}`,
          disabled: !!p.pending, onclick: () => send('OpenPermissionSettings', text(r.key)) }, text(r.actionLabel)) : null))),
      p.showRelaunch ? h('div', { class: 'permission-relaunch' },
        h('p', { class: 'permission-relaunch-hint' }, text(p.relaunchHint)),
        h('button', { type: 'button', class: 'primary-btn', 'data-focus': 'perm.relaunch', disabled: !!p.pending,
          onclick: relaunch }, text(p.relaunchLabel)),
        page.relaunchFailed ? h('p', { class: 'permission-error', role: 'alert' }, text(labels.relaunchFailed)) : null) : null);
  }

  function relaunch() {
    if (page.relaunchFailed) {
      page.relaunchFailed = false;
      render();
    }
    call('Relaunch').catch(() => {
      if (!page.mounted) return;
      page.relaunchFailed = true;
      render();
    });
  }

  function languageSwitch(payload) {
    const langs = list(payload.languages).filter((l) => l && typeof l === 'object');
    if (langs.length < 2) return null;
    const current = langs.find((l) => l.code === payload.language) || langs[0];
    const name = text(current.nativeName);
    return h('div', { class: 'language-switch' },
      h('span', { class: 'language-face', 'aria-hidden': 'true' }, globeSymbol(),
        h('span', { class: 'language-name' }, name), h('span', { class: 'language-chevron' }, '▾')),
      h('select', { class: 'language-select', 'data-focus': 'language',
        'aria-label': `${text(payload.labels?.language)}: ${name}`,
        onchange: (ev) => send('SetLanguage', ev.currentTarget.value) },
        langs.map((l) => h('option', { value: text(l.code), lang: text(l.code), selected: l === current },
          text(l.nativeName)))));
  }

  function preApprovalDialog(payload) {
    const pre = payload.preApproval || {};
    const durations = list(pre.durations).length ? list(pre.durations) : FALLBACK_DURATIONS;
    const durationLabels = list(pre.durationLabels);
    return h('div', { class: 'preapproval-overlay' },
      h('section', { class: 'card preapproval-confirm', role: 'dialog', 'aria-modal': 'true',
        'aria-labelledby': 'preapproval-title',
        onkeydown: (ev) => {
          if (ev.key === 'Escape') {
            closePreApproval();
            return;
          }
          if (ev.key !== 'Enter' && ev.key !== ' ') return;
          if (!ev.target.closest('[data-preapproval-button]')) ev.preventDefault();
        } },
        h('h2', { class: 'card-title', id: 'preapproval-title' }, text(pre.title)),
        h('p', { class: 'card-body' }, text(pre.text)),
        h('p', { class: 'card-body' }, text(pre.access)),
        h('ul', { class: 'preapproval-points' }, h('li', null, text(pre.keepAwake)), h('li', null, text(pre.cancelHint))),
        h('label', { class: 'preapproval-duration' }, `${text(pre.durationLabel)}:`,
          h('select', { 'data-focus': 'preapproval.hours',
            onchange: (ev) => { page.preApprovalHours = Number(ev.currentTarget.value); } },
            durations.map((hours, i) => h('option', { value: text(hours), selected: hours === page.preApprovalHours },
              text(durationLabels[i] ?? hours))))),
        h('div', { class: 'card-actions' },
          h('button', { type: 'button', class: 'secondary-btn', 'data-preapproval-button': 'cancel',
            'data-focus': 'preapproval.cancel', onclick: closePreApproval }, text(payload.labels?.cancel)),
          h('button', { type: 'button', class: 'primary-btn', 'data-preapproval-button': 'arm',
            'data-focus': 'preapproval.arm',
            onclick: () => {
              const hours = page.preApprovalHours;
              closePreApproval();
              send('ArmPreApproval', hours);
            } }, text(pre.action)))));
  }

  // ---- window height ----

  function observeTop() {
    if (typeof ResizeObserver !== 'function') return;
    if (!page.resizeObserver) page.resizeObserver = new ResizeObserver(() => fit());
    page.resizeObserver.disconnect();
    const top = root.querySelector('.top');
    if (top) page.resizeObserver.observe(top);
  }

  function fit() {
    if (!page.mounted || !page.payload || !FITTED_PLATFORMS.has(page.payload.platform)) return;
    const height = fittedHeight(root.querySelector('.content'));
    if (height > 0 && height !== page.lastFitted) {
      page.lastFitted = height;
      send('FitWindowHeight', height);
    }
  }

  // The window's height for its content: the content's own height plus the
  // window chrome the toolkit reports, within the screen. When the toolkit
  // reports no chrome none is added: the host sizes the window it measures.
  function fittedHeight(content) {
    if (!content) return 0;
    const cs = getComputedStyle(content);
    let total = (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0);
    let counted = 0;
    for (const child of content.children) {
      const s = getComputedStyle(child);
      if (s.display === 'none' || child.hidden || s.position === 'absolute' || s.position === 'fixed') continue;
      let hgt;
      if (child.classList.contains('spacer')) hgt = parseFloat(s.minHeight) || 0;
      else if (child.classList.contains('middle')) hgt = Math.max(child.getBoundingClientRect().height, child.scrollHeight);
      else hgt = child.getBoundingClientRect().height;
      total += hgt;
      counted++;
    }
    const gap = parseFloat(cs.rowGap) || 0;
    if (counted > 1) total += gap * (counted - 1);
    const contentHeight = Math.ceil(total);
    if (contentHeight <= 0) return 0;
    const outer = window.outerHeight;
    const inner = window.innerHeight;
    const chrome = outer > 0 && inner > 0 && outer > inner ? Math.max(0, Math.round(outer - inner)) : 0;
    const avail = window.screen?.availHeight;
    const max = avail > 0 ? Math.max(MIN_HEIGHT, Math.floor(avail - SCREEN_MARGIN)) : DEFAULT_MAX_HEIGHT;
    return Math.min(max, Math.max(MIN_HEIGHT, Math.ceil(contentHeight + chrome)));
  }

  // ---- window-wide listeners ----

  const recheckPermissions = () => {
    if (page.payload?.view?.permissions?.show) send('CheckPermissionsNow');
  };
  const onVisibility = () => {
    if (document.visibilityState === 'visible') recheckPermissions();
  };
  const onKey = (ev) => {
    if (ev.key !== 'Escape' || page.preApprovalOpen) return;
    if (list(page.payload?.screen?.top).some((b) => b && b.id === 'start')) send('AnswerStartQuestion', false);
  };
  const unsubscribe = onViewChanged(refresh);
  window.addEventListener('focus', recheckPermissions);
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('keydown', onKey);

  render();
  refresh();

  return function unmount() {
    if (!page.mounted) return;
    page.mounted = false;
    unsubscribe();
    window.removeEventListener('focus', recheckPermissions);
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('keydown', onKey);
    if (page.refreshTimer !== null) clearInterval(page.refreshTimer);
    page.refreshTimer = null;
    clearGuard();
    if (page.resizeObserver) page.resizeObserver.disconnect();
  };
}

const rootElement = document.getElementById('root');
if (rootElement) {
  const unmount = mount(rootElement);
  window.addEventListener('pagehide', unmount, { once: true });
}
