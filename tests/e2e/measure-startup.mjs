// Prints start-up time and memory of the real program (not a test).
//
//   node measure-startup.mjs [runs]      (default 5 warm runs)
//   ROOMWISE_COLD=1 node measure-startup.mjs   also one cold run: drops the
//                                        page cache first (root only)
//
// Times are from spawn to the page's first paint and load event, and to the
// first snapshot answered through the bridge; memory is summed over roomwise
// and its web-engine processes after the page settled.

import fs from 'node:fs';

import { launchApp } from './harness.mjs';

const runs = Number(process.argv[2] ?? 5);

async function once(label) {
  const app = await launchApp();
  try {
    await app.invoke('snapshot');
    const snapshotMs = Date.now() - app.spawnedAt;
    await new Promise((r) => setTimeout(r, 2000));
    const mem = app.memory();
    console.log(
      `${label}: first paint ${app.firstPaintMs.toFixed(0)} ms, load ${app.startupMs.toFixed(0)} ms, ` +
        `first snapshot ${snapshotMs.toFixed(0)} ms, RSS ${(mem.rssKiB / 1024).toFixed(0)} MiB, ` +
        `PSS ${(mem.pssKiB / 1024).toFixed(0)} MiB over ${mem.processes} processes`,
    );
    return { paint: app.firstPaintMs, load: app.startupMs, snapshot: snapshotMs, ...mem };
  } finally {
    await app.close();
  }
}

if (process.env.ROOMWISE_COLD === '1') {
  try {
    fs.writeFileSync('/proc/sys/vm/drop_caches', '3');
    await once('cold');
  } catch (error) {
    console.log(`cold run skipped: ${error.message}`);
  }
}
const warm = [];
for (let i = 0; i < runs; i++) warm.push(await once(`warm ${i + 1}`));
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(
  `warm median: first paint ${median(warm.map((r) => r.paint)).toFixed(0)} ms, ` +
    `load ${median(warm.map((r) => r.load)).toFixed(0)} ms, ` +
    `first snapshot ${median(warm.map((r) => r.snapshot)).toFixed(0)} ms, ` +
    `RSS ${(median(warm.map((r) => r.rssKiB)) / 1024).toFixed(0)} MiB, ` +
    `PSS ${(median(warm.map((r) => r.pssKiB)) / 1024).toFixed(0)} MiB`,
);
