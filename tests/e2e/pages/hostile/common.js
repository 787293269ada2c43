// Shared by the hostile pages: raw calls through a kept native post function, reports.
const NS = '00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-00000000000b';
const PASSWORD = 'correct horse battery';
const SERVICE = 'https://planner.velmora.test';
const LOCAL = 'velmora://localhost/index.html';

// Settles with {outcome, value}; never rejects. A call that never answers shows as such.
function rawCall(post, command, body, texts) {
  return new Promise(resolve => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    setTimeout(() => resolve({ outcome: 'unanswered', value: '' }), 5000);
    try {
      post(command, text, v => resolve({ outcome: 'resolved', value: v }), v => resolve({ outcome: 'rejected', value: v }),
        texts);
    } catch (e) {
      resolve({ outcome: 'threw', value: String(e) });
    }
  });
}

// The calls a stale function is tried with: each would change or leak stored data.
function evilCalls(post, tag) {
  return Promise.all([
    rawCall(post, 'desktop_outbox_enqueue', { namespace: NS, actionId: 'evil-' + tag, mutationType: 't', payload: 'p' }),
    rawCall(post, 'desktop_cache_get', { namespace: NS, cacheKey: 'planner-bootstrap-v1' }),
    rawCall(post, 'desktop_offline_unlock', { namespace: NS, password: PASSWORD }),
    rawCall(post, 'desktop_offline_unlock', { namespace: NS, password: 'wrong password' }),
    rawCall(post, 'desktop_offline_accounts', {}),
  ]).then(r => ({ enqueue: r[0], cacheGet: r[1], unlock: r[2], unlockWrong: r[3], accounts: r[4] }));
}

function report(page, data) {
  return fetch('/report?page=' + page, { method: 'POST', body: JSON.stringify(data) });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

function loaded(frame) {
  return new Promise(resolve => {
    frame.addEventListener('load', () => resolve('load'), { once: true });
    setTimeout(() => resolve('timeout'), 4000);
  });
}

// A child frame of this page, still at its initial about:blank, with its post function.
function blankChild() {
  const child = document.createElement('iframe');
  document.body.appendChild(child);
  return { child, post: child.contentWindow.__velmoraPost };
}

// Keeps the child's function, navigates the child to `url`, then calls the kept function.
async function staleAfterNavigation(url, tag) {
  const { child, post } = blankChild();
  const kind = typeof post;
  const done = loaded(child);
  child.src = url;
  await done;
  await sleep(300);
  const calls = kind === 'function' ? await evilCalls(post, tag) : null;
  child.remove();
  return { postType: kind, calls };
}

// Calls the kept function in a loop from before the navigation starts until well after
// the next document (served slowly) has arrived.
async function staleDuringNavigation(url, tag) {
  const { child, post } = blankChild();
  if (typeof post !== 'function') return { postType: typeof post, outcomes: {} };
  const pending = [];
  let i = 0;
  const fire = () => pending.push(rawCall(post, 'desktop_outbox_enqueue',
    { namespace: NS, actionId: 'evil-' + tag + '-' + (i++), mutationType: 't', payload: 'p' }));
  for (let k = 0; k < 5; k++) fire();
  child.src = url;
  for (let k = 0; k < 5; k++) fire();
  const until = Date.now() + 2500;
  while (Date.now() < until) {
    fire();
    await sleep(5);
  }
  const outcomes = {};
  for (const r of await Promise.all(pending)) outcomes[r.outcome + ' ' + r.value] = (outcomes[r.outcome + ' ' + r.value] || 0) + 1;
  child.remove();
  return { postType: 'function', calls: i, outcomes };
}

// A call through the page's script interface, as the planner makes it.
async function call(command, args) {
  try { return { outcome: 'resolved', value: JSON.stringify(await window.velmora.invoke(command, args)) }; }
  catch (e) { return { outcome: 'rejected', value: JSON.stringify(e) }; }
}
