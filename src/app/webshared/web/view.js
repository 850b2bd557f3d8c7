// The view helpers both pages build on: the html template tag (htm over
// Preact), a loader hook with its loading and error states, and a time
// formatter.
import { h } from '../vendor/preact.js';
import { useState, useEffect, useCallback } from '../vendor/hooks.js';
import htm from '../vendor/htm.js';

export const html = htm.bind(h);

export function formatTime(text) {
  if (!text) return '';
  const d = new Date(text);
  return isNaN(d) ? text : d.toLocaleString();
}

// Runs a loader on mount, when deps change and on reload(); returns
// {data, error, failure, loading, reload}: error the failure's message ('' while
// there is none), failure the ApiError itself (null).
export function useLoad(loader, deps = []) {
  const [state, setState] = useState({ data: null, error: '', failure: null, loading: true });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    loader().then(
      (data) => live && setState({ data, error: '', failure: null, loading: false }),
      (err) => live && setState({ data: null, error: err.message, failure: err, loading: false }),
    );
    return () => { live = false; };
  }, [...deps, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { ...state, reload };
}
