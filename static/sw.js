// Quelmo service worker. It exists so the dashboard can be installed as an app; it caches
// nothing. Every request goes to the network, so a browser never runs dashboard code older
// than what the server ships, and any cache left by an earlier version is deleted on activation.

self.addEventListener('install', () => {
  // Replace an older worker at once instead of waiting for every tab to close.
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      const names = await caches.keys();
      await Promise.all(names.map((name) => caches.delete(name)));
      await self.clients.claim();
    })(),
  );
});

// Page loads only: when the server cannot be reached, say so plainly instead of the
// browser's generic error. Everything else is left to the browser's normal network fetch.
self.addEventListener('fetch', (event) => {
  if (event.request.mode !== 'navigate') return;
  event.respondWith(
    fetch(event.request).catch(
      () =>
        new Response(
          '<!doctype html><meta charset="utf-8"><title>Quelmo</title>' +
            '<p style="font-family:sans-serif;margin:2rem">The Quelmo server cannot be reached. ' +
            'Check that it is running, then reload this page.</p>',
          { status: 503, headers: { 'Content-Type': 'text/html; charset=utf-8' } },
        ),
    ),
  );
});
