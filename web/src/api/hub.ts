import { useEffect, useRef } from 'react';

function hubUrl(): string {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${window.location.host}/ws`;
}

/**
 * Calls `onData` with the data of every message of `type` that the daemon's
 * hub broadcasts, while the component is mounted. The hub needs a signed-in
 * session; without one the connection is refused and nothing arrives.
 */
export function useHubMessages<T>(type: string, onData: (data: T) => void): void {
  const handler = useRef(onData);
  handler.current = onData;
  useEffect(() => {
    const socket = new WebSocket(hubUrl());
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      try {
        const message = JSON.parse(event.data) as { type?: unknown; data?: unknown };
        if (message.type === type) handler.current(message.data as T);
      } catch {
        // Not a message of the hub's shape.
      }
    };
    return () => socket.close();
  }, [type]);
}
