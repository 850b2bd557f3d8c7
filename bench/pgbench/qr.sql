-- POST /api/qr/validate (reward token of 1 star): one transaction with the
-- redemption record keyed by the token, the credit with its ledger row and
-- the scan record. (The Redis script of the route is not part of this
-- ceiling.)
\set uid random(:uid_min, :uid_max)
\set n random(1, 1000000000)
BEGIN;
INSERT INTO qr_redemptions (token, user_id) VALUES ('m' || lpad(:n::text, 31, '0'), :uid) ON CONFLICT (token) DO NOTHING;
WITH changed AS (UPDATE users SET stars_balance = stars_balance + 1::integer WHERE telegram_id = :uid AND (NOT false::boolean OR stars_balance + 1::integer >= 0) RETURNING telegram_id, stars_balance) INSERT INTO stars_ledger (user_id, amount, balance_after, kind, attempt_id, purchase_id, token, granted_by) SELECT telegram_id, 1::integer, stars_balance, 'qr_reward'::text, NULL::integer, NULL::integer, 'm' || lpad(:n::text, 31, '0')::text, NULL::bigint FROM changed;
INSERT INTO qr_scans (user_id, type, value, source) VALUES (:uid, 'reward', '1', 'in_app') RETURNING id, scanned_at;
COMMIT;
