-- The first answers of requests sent with an Idempotency-Key (the POSTs
-- that move stars), kept for a day: a replay gets the stored answer.
CREATE TABLE IF NOT EXISTS idempotency_keys (
    user_id      BIGINT NOT NULL,
    route        TEXT NOT NULL,
    key          TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    status       INTEGER NOT NULL,
    body         TEXT NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, route, key)
);
CREATE INDEX IF NOT EXISTS idempotency_keys_created_idx ON idempotency_keys (created_at);
