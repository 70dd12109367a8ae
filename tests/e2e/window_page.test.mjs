// The window page (src/desktop/web) in headless Chromium against a fake
// bridge (lib/window_page.mjs): every screen state renders its blocks and
// elements with their classes and texts in three languages, each element's
// action calls its bound method, the refresh timers and the consent guard
// keep their timings on playwright's fake clock, late replies are dropped,
// the window height fits the content, and hostile texts stay text.
//
// Screenshots of every state land in QV_WINDOW_SHOTS (default
// <tmp>/qv-window-states); tests/e2e/tools/window_sheet.mjs lays them out
// as docs/window-states.png.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchChromium } from './lib/chromium.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { openWindowPage, startPageServer } from './lib/window_page.mjs';
import { LANGS, catalogueStates, handWritten } from './lib/window_states.mjs';

await ensureLoopbackOnlyNetwork();

const SHOTS = process.env.QV_WINDOW_SHOTS || path.join(os.tmpdir(), 'qv-window-states');

let browser;
let server;
before(async () => {
  browser = await launchChromium();
  server = await startPageServer();
});
after(async () => {
  await server?.close();
  await browser?.close({ quick: true });
});

const rendered = (page) => page.waitForSelector('.content');
const calls = (page, method) => page.evaluate((m) => window.qvFake.callsOf(m).map((c) => c.args), method);
const setPayload = (page, payload) => page.evaluate((p) => { window.qvFake.payload = p; window.qvFake.changed(); }, payload);

// What the page shows for the screen model, read back from the document:
// per block its id, kind and elements (id, kind classes, text), the footer,
// and the header.
function readScreen() {
  const el = (n) => ({
    id: n.getAttribute('data-el'),
    classes: [...n.classList].filter((c) => c.startsWith('el-') && !['el-end', 'el-edge', 'el-indent', 'el-dot'].includes(c)),
    text: n.matches('.el-icon') ? n.getAttribute('aria-label') : n.matches('.el-split') ? n.querySelector('.split-main').textContent : n.textContent,
  });
  const blocks = (sel) => [...document.querySelectorAll(`${sel} > *`)].map((b) => b.matches('.block-own')
    ? { id: b.getAttribute('data-block-own'), own: true }
    : { id: b.getAttribute('data-block'), kind: [...b.classList].find((c) => c.startsWith('block-')), elements: [...b.querySelectorAll('.el')].map(el) });
  return {
    header: document.querySelector('.content').getAttribute('data-header'),
    compact: !!document.querySelector('.brand-compact'),
    subtitle: document.querySelector('[data-el="header.subtitle"]')?.textContent ?? null,
    top: blocks('.top'),
    middle: blocks('.middle'),
    footer: [...document.querySelectorAll('.footer > .el')].map(el),
    lang: document.documentElement.lang,
  };
}

function expectedScreen(payload) {
  const el = (e) => ({ id: e.id, classes: [`el-${e.kind}`], text: e.text ?? '' });
  const blocks = (list) => (list || []).map((b) => (b.kind === 'consent' || b.kind === 'permissions')
    ? { id: b.id, own: true }
    : { id: b.id, kind: `block-${b.kind}`, elements: (b.elements || []).map(el) });
  return {
    header: payload.screen.header,
    compact: payload.screen.header !== 'full',
    subtitle: payload.screen.header === 'full' ? payload.screen.subtitle ?? '' : null,
    top: blocks(payload.screen.top),
    middle: blocks(payload.screen.middle),
    footer: (payload.screen.footer || []).map(el),
    lang: ['en', 'es', 'de'].includes(payload.language) ? payload.language : 'en',
  };
}

describe('every screen state', () => {
  const { states, source } = catalogueStates();
  test(`renders its blocks, elements and texts in three languages (${source})`, { timeout: 60000 }, async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    // A screen tall enough that no state is cut in its screenshot.
    const page = await openWindowPage(browser, server, { payload: null, availHeight: 1200 });
    try {
      for (const [name, byLang] of Object.entries(states)) {
        for (const lang of LANGS) {
          const payload = byLang[lang];
          assert.ok(payload, `${name} has no ${lang} payload`);
          await setPayload(page, payload);
          await page.waitForFunction((l) => document.documentElement.lang === l && document.querySelector('.content'),
            expectedScreen(payload).lang);
          const got = await page.evaluate(readScreen);
          assert.deepEqual(got, expectedScreen(payload), `${name}/${lang}`);
          const own = await page.evaluate(() => ({
            consent: document.querySelector('.consent-card .consent-identity')?.textContent ?? null,
            deny: document.querySelector('.consent-actions .secondary-btn')?.textContent ?? null,
            permissionRows: document.querySelectorAll('.permission-card .permission-row').length,
            languageSwitch: document.querySelector('.language-select')?.getAttribute('aria-label') ?? null,
          }));
          assert.equal(own.consent, payload.consent ? payload.consent.operator : null, `${name}/${lang} consent`);
          assert.equal(own.deny, payload.consent ? payload.consent.denyLabel : null);
          const permsShown = (payload.screen.top || []).some((b) => b.kind === 'permissions') && payload.view.permissions?.show;
          assert.equal(own.permissionRows, permsShown ? payload.view.permissions.rows.length : 0, `${name}/${lang} permissions`);
          const current = payload.languages.find((l) => l.code === payload.language) || payload.languages[0];
          assert.equal(own.languageSwitch, `${payload.labels.language}: ${current.nativeName}`);
          const fitted = await page.evaluate(() => window.qvFake.callsOf('FitWindowHeight').at(-1)?.args[0] ?? 640);
          await page.setViewportSize({ width: 440, height: fitted });
          await page.screenshot({ path: path.join(SHOTS, `${name}.${lang}.png`) });
        }
      }
      assert.deepEqual(page.pageErrors, []);
      assert.deepEqual(await page.evaluate(() => window.qvFake.cspViolations), []);
    } finally {
      await page.close();
    }
  });
});

describe('element actions', () => {
  // One block holding one element per action; each click must reach its
  // bound method with its arguments, and nothing else.
  const cases = [
    ['copy_code', 'CopyCode', []], ['reconnect', 'Reconnect', []], ['end_session', 'End', []],
    ['send_file', 'SendFile', []], ['open_folder', 'OpenFolderAction', []], ['audio_off', 'AudioOff', []],
    ['cancel_restart', 'CancelRestart', []], ['clear_reattach', 'ClearReattach', []],
    ['cancel_preapproval', 'CancelPreApproval', []], ['dismiss_preapproval', 'DismissPreApprovalReceipt', []],
    ['upgrade', 'Upgrade', []], ['dismiss_update', 'DismissUpdate', []], ['toggle_details', 'ToggleDetails', []],
    ['report_fraud', 'ReportFraud', []], ['dismiss_fraud_receipt', 'DismissFraudReceipt', []],
    ['account_action', 'AccountAction', []], ['account_yes', 'AnswerAccountConfirm', [true]],
    ['account_no', 'AnswerAccountConfirm', [false]], ['dismiss_owner_change', 'DismissOwnerChange', []],
    ['copy_link', 'CopyEnrollLink', []], ['cancel_link', 'CancelEnroll', []], ['enroll_open', 'EnrollOpenBrowser', []],
    ['start_run', 'AnswerStartQuestion', [true]], ['start_not_now', 'AnswerStartQuestion', [false]],
    ['install', 'InstallOrUninstall', []], ['access:rekey', 'AccessAction', ['rekey']],
    ['helper_cancel', null, []], ['receipt_dismiss', null, []], ['', null, []], ['no_such_action', null, []],
    ['constructor', null, []], ['__proto__', null, []],
  ];

  test('each calls its bound method', async () => {
    const payload = handWritten('code');
    payload.screen.middle = [{ id: 'probe', kind: 'row', elements: cases.map(([action], i) =>
      ({ id: `probe.${i}`, kind: 'button', text: `probe ${i}`, action })) }];
    const page = await openWindowPage(browser, server, { payload });
    try {
      await rendered(page);
      // Real clicks, dispatched in the page one after another.
      const made = await page.evaluate((n) => Array.from({ length: n }, (_, i) => {
        const before = window.qvFake.calls.length;
        document.querySelector(`[data-el="probe.${i}"]`).click();
        return window.qvFake.calls.slice(before).filter((c) => c.method !== 'FitWindowHeight');
      }), cases.length);
      for (const [i, [action, method, args]] of cases.entries()) {
        assert.deepEqual(made[i], method ? [{ method, args }] : [], `action ${JSON.stringify(action)}`);
      }
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await page.close();
    }
  });

  test('check box, split menu, language, pre-approval dialog, permissions and consent', async () => {
    const page = await openWindowPage(browser, server, { payload: handWritten('update_details', 'de') });
    try {
      await rendered(page);
      await page.click('[data-el="more.autostart"] input');
      assert.deepEqual(await calls(page, 'SetAutostart'), [[false]], 'a ticked box asks for off');
      assert.equal(await page.isChecked('[data-el="more.autostart"] input'), true, 'the box waits for the host');
      await page.click('[data-el="account.action"] .split-arrow');
      assert.equal(await page.getAttribute('[data-el="account.action"] .split-arrow', 'aria-label'), 'Anmeldelink kopieren');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.split-menu').count(), 0, 'Escape closes the menu');
      await page.click('[data-el="account.action"] .split-arrow');
      await page.click('.split-menu button');
      assert.deepEqual(await calls(page, 'CopyEnrollLink'), [[]]);
      assert.equal(await page.locator('.split-menu').count(), 0);
      await page.click('[data-el="account.action"] .split-main');
      assert.deepEqual(await calls(page, 'EnrollOpenBrowser'), [[]]);
      await page.selectOption('.language-select', 'es');
      assert.deepEqual(await calls(page, 'SetLanguage'), [['es']]);

      await setPayload(page, handWritten('code'));
      await page.waitForSelector('html[lang="en"]');
      await page.click('[data-el="code.option"]');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'cancel takes the focus');
      await page.selectOption('.preapproval-duration select', '8');
      await page.click('[data-preapproval-button="arm"]');
      assert.deepEqual(await calls(page, 'ArmPreApproval'), [[8]]);
      assert.equal(await page.locator('.preapproval-overlay').count(), 0);

      await page.evaluate(() => { window.qvFake.fail = ['Relaunch']; });
      await setPayload(page, handWritten('permissions'));
      await page.waitForSelector('.permission-card');
      assert.deepEqual(await page.$$eval('.permission-status', (n) => n.map((s) => [s.className, s.getAttribute('aria-label'), s.textContent])),
        [['permission-status missing', 'Not granted', '○'], ['permission-status granted', 'Granted', '✓']]);
      await page.click('.permission-action');
      assert.deepEqual(await calls(page, 'OpenPermissionSettings'), [['screen']]);
      await page.click('.permission-relaunch .primary-btn');
      await page.waitForSelector('.permission-error');
      assert.equal(await page.textContent('.permission-error'), 'Could not relaunch.');
      const changed = handWritten('permissions');
      changed.view.permissions.relaunchHint = 'Another hint';
      await setPayload(page, changed);
      await page.waitForFunction(() => document.querySelector('.permission-relaunch-hint')?.textContent === 'Another hint');
      assert.equal(await page.locator('.permission-error').count(), 0, 'a new hint clears the failure');
      const before = (await calls(page, 'CheckPermissionsNow')).length;
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      assert.equal((await calls(page, 'CheckPermissionsNow')).length, before + 1, 'focus re-checks while the card shows');

      await setPayload(page, handWritten('consent'));
      await page.waitForSelector('.consent-card');
      await page.click('.consent-actions .primary-btn');
      await page.click('.consent-actions .secondary-btn');
      await page.click('.consent-report');
      assert.deepEqual(await calls(page, 'Approve'), [['req-1', ['screen', 'control']]]);
      assert.deepEqual(await calls(page, 'Deny'), [['req-1']]);
      assert.deepEqual(await calls(page, 'ReportFraudConsent'), [['req-1']]);
      assert.equal(await page.textContent('.consent-card .sr-only'), 'Allow is now available');

      await setPayload(page, handWritten('start_question'));
      await page.waitForSelector('[data-block="start"]');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-el')), 'start.action');
      await page.keyboard.press('Escape');
      assert.deepEqual(await calls(page, 'AnswerStartQuestion'), [[false]]);
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await page.close();
    }
  });
});

describe('timings', () => {
  test('refresh every 500 ms while a consent is open, every 60 s for a reattach notice, else only on events', async () => {
    const page = await openWindowPage(browser, server, { payload: handWritten('consent'), clock: true });
    try {
      await rendered(page);
      const views = async () => (await calls(page, 'GetView')).length;
      const start = await views();
      await page.clock.runFor(499);
      assert.equal(await views(), start);
      await page.clock.runFor(1);
      assert.equal(await views(), start + 1);
      await page.clock.runFor(1000);
      assert.equal(await views(), start + 3);

      await setPayload(page, handWritten('ended_reattach'));
      await page.waitForSelector('[data-block="ended"]');
      const slow = await views();
      await page.clock.runFor(59999);
      assert.equal(await views(), slow, 'no fast refresh once the consent closed');
      await page.clock.runFor(1);
      assert.equal(await views(), slow + 1);

      await setPayload(page, handWritten('code'));
      await page.waitForSelector('[data-block="code"]');
      const idle = await views();
      await page.clock.runFor(180000);
      assert.equal(await views(), idle, 'no timer without a reason');
    } finally {
      await page.close();
    }
  });

  test('a request replacing the shown one disables the consent buttons for 600 ms, then focuses deny', async () => {
    const page = await openWindowPage(browser, server, { payload: handWritten('consent'), clock: true });
    try {
      await page.waitForSelector('.consent-card');
      const state = () => page.$$eval('.consent-card button', (b) => ({
        disabled: b.map((x) => x.disabled), focus: document.activeElement.getAttribute('data-focus') }));
      assert.deepEqual(await state(), { disabled: [false, false, false], focus: 'consent.deny' }, 'a new card is usable at once');
      await page.evaluate(() => document.activeElement.blur());
      const next = handWritten('consent');
      next.consent.requestId = 'req-2';
      await setPayload(page, next);
      await page.waitForFunction(() => document.querySelector('.consent-actions .secondary-btn').disabled);
      assert.deepEqual((await state()).disabled, [true, true, true]);
      await page.clock.runFor(599);
      assert.deepEqual((await state()).disabled, [true, true, true]);
      await page.clock.runFor(1);
      assert.deepEqual(await state(), { disabled: [false, false, false], focus: 'consent.deny' });
      await page.click('.consent-actions .secondary-btn');
      assert.deepEqual(await calls(page, 'Deny'), [['req-2']]);
    } finally {
      await page.close();
    }
  });

  test('an older reply arriving last is dropped, and replies after tear-down change nothing', async () => {
    const page = await openWindowPage(browser, server, { hold: true, clock: true });
    try {
      await page.waitForFunction(() => window.qvFake.pending.length === 1);
      await page.evaluate(() => window.qvFake.changed());
      await page.evaluate((p) => { window.qvFake.settle(1, p.code); window.qvFake.settle(0, p.ended); },
        { code: handWritten('code'), ended: handWritten('ended_reattach') });
      await page.waitForSelector('[data-block="code"]');
      assert.equal(await page.locator('[data-block="ended"]').count(), 0, 'the older reply was applied');

      await page.evaluate((p) => { window.qvFake.settle(1, p); }, handWritten('consent')); // already settled: no-op
      await page.evaluate(() => window.qvFake.changed());
      await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
      const shown = await page.innerHTML('#root');
      await page.evaluate((p) => window.qvFake.settle(2, p), handWritten('consent'));
      assert.equal(await page.innerHTML('#root'), shown, 'a late reply after tear-down is ignored');
      const asked = (await calls(page, 'GetView')).length;
      await page.evaluate(() => window.qvFake.changed());
      await page.clock.runFor(120000);
      assert.equal((await calls(page, 'GetView')).length, asked, 'no fetch after tear-down');
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await page.close();
    }
  });
});

describe('window height', () => {
  const tall = () => {
    const p = handWritten('code');
    p.screen.middle = [{ id: 'notices', kind: 'notices', elements: Array.from({ length: 60 }, (_, i) =>
      ({ id: 'notice.restart', kind: 'text', style: 'small', text: `Notice line ${i}` })) }];
    return p;
  };
  const lastFit = (page) => page.evaluate(() => window.qvFake.callsOf('FitWindowHeight').at(-1)?.args[0]);

  test('fits the content without an assumed title bar, within the screen', async () => {
    const page = await openWindowPage(browser, server, { payload: handWritten('code') });
    const measured = await openWindowPage(browser, server, { payload: handWritten('code'), chrome: 37 });
    try {
      await page.waitForFunction(() => window.qvFake.callsOf('FitWindowHeight').length > 0);
      const fitted = await lastFit(page);
      assert.ok(fitted >= 360, `fitted ${fitted}`);
      await measured.waitForFunction(() => window.qvFake.callsOf('FitWindowHeight').length > 0);
      assert.equal(await lastFit(measured), fitted + 37, 'the chrome the window reports is added');
      // The window sized as asked shows the content with nothing to spare.
      await page.setViewportSize({ width: 440, height: fitted });
      const spare = await page.evaluate(() => document.querySelector('.spacer').getBoundingClientRect().height);
      assert.ok(spare < 1, `spare height ${spare} in a window of ${fitted}`);
    } finally {
      await page.close();
      await measured.close();
    }
  });

  for (const [avail, want] of [[700, 660], [300, 360]]) {
    test(`very tall content on a screen of ${avail} fits to ${want}`, async () => {
      const page = await openWindowPage(browser, server, { payload: tall(), availHeight: avail });
      try {
        await page.waitForFunction(() => window.qvFake.callsOf('FitWindowHeight').length > 0);
        assert.equal(await lastFit(page), want);
      } finally {
        await page.close();
      }
    });
  }
});

describe('hostile texts', () => {
  test('markup, bidi overrides and 10,000 characters show as text and keep the layout', async () => {
    const markup = '<img src=x onerror="window.pwned=1"><b>bold</b>&amp;';
    const bidi = '\u202Eevil.exe\u202C \u2066mixed\u2069 \u200F';
    const long = 'W'.repeat(10000);
    const p = handWritten('consent');
    p.consent.operator = markup;
    p.consent.identityLines = [bidi, long];
    p.consent.scamWarning = long;
    p.view.title = markup;
    p.screen.footer[0].text = `${bidi} ${long}`;
    p.screen.middle = [{ id: 'notices', kind: 'notices', elements: [
      { id: 'notice.a', kind: 'text', style: 'small', text: long },
      { id: 'notice.b', kind: 'button', text: markup, action: 'reconnect', hint: markup },
      { id: 'notice.c', kind: `x" onclick="window.pwned=1`, style: 'a b', text: markup },
    ] }];
    p.languages = [{ code: 'en', nativeName: markup }, { code: 'de', nativeName: 'Deutsch' }];
    const page = await openWindowPage(browser, server, { payload: p });
    try {
      await page.waitForSelector('.consent-card');
      const got = await page.evaluate(() => ({
        injected: document.querySelectorAll('#root img, #root b, [onclick], [onerror]').length,
        pwned: window.pwned ?? null,
        operator: document.querySelector('.consent-identity').textContent,
        title: document.querySelector('.consent-title').textContent,
        lines: [...document.querySelectorAll('.consent-identity-line')].map((n) => n.textContent),
        notice: document.querySelector('[data-el="notice.c"]').className,
        width: document.documentElement.scrollWidth,
        clientWidth: document.documentElement.clientWidth,
        footerHeight: document.querySelector('.footer').getBoundingClientRect().height,
        statusLeft: document.querySelector('[data-el="footer.status"]').getBoundingClientRect().left,
        moreLeft: document.querySelector('[data-el="footer.more"]').getBoundingClientRect().left,
        moreRight: document.querySelector('[data-el="footer.more"]').getBoundingClientRect().right,
        cardWidth: document.querySelector('.consent-card').getBoundingClientRect().width,
      }));
      assert.equal(got.injected, 0);
      assert.equal(got.pwned, null);
      assert.equal(got.operator, markup);
      assert.equal(got.title, markup);
      assert.deepEqual(got.lines, [bidi, long]);
      assert.equal(got.notice, 'el el-xonclickwindowpwned1 t-ab', 'payload values cannot add classes');
      assert.equal(got.width, got.clientWidth, 'nothing widens the window');
      assert.ok(got.footerHeight < 40, `footer stays one line (${got.footerHeight})`);
      assert.ok(got.moreLeft > got.statusLeft && got.moreRight <= got.clientWidth - 24 + 1, 'the footer link keeps its place');
      assert.equal(got.cardWidth, got.clientWidth - 48, 'the card keeps its side margins');
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await page.close();
    }
  });
});
