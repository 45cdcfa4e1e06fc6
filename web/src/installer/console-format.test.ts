import { describe, expect, it } from 'vitest';
import { formatSocketFrame } from './console-format';

describe('installer console lines', () => {
  it.each([
    ['{"level":"info","line":"Installing nginx"}', '[INFO ] Installing nginx'],
    ['{"level":"ok","line":"done"}', '[OK   ] done'],
    ['{"level":"error","line":"apt failed"}', '[ERROR] apt failed'],
    ['{"level":"heartbeat","line":"alive"}', '[HEARTBEAT] alive'],
    [
      '{"data":{"message":"[INFO] WebSocket hub: ready","time":"2026-01-01T00:00:00Z"},"type":"log"}',
      '{"data":{"message":"[INFO] WebSocket hub: ready","time":"2026-01-01T00:00:00Z"},"type":"log"}',
    ],
    ['{"level":3,"line":"x"}', '{"level":3,"line":"x"}'],
    ['"just text"', '"just text"'],
    ['not json', 'not json'],
  ])('%s', (frame, shown) => {
    expect(formatSocketFrame(frame)).toBe(shown);
  });
});
