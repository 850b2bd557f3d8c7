-- POST /api/rewards/:id/purchase (unlimited stock): reward and buyer, then
-- one transaction with the purchase row and the guarded charge with its
-- ledger row (the purchase's id as the server has it: here lastval()).
\set uid random(:uid_min, :uid_max)
SELECT id, title, description, image_url, price_stars, delivery_type, instructions, stock, is_active, created_at, created_by FROM rewards WHERE id = :rid;
SELECT telegram_id, username, first_name, last_name, stars_balance, created_at FROM users WHERE telegram_id = :uid;
BEGIN;
INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES (:uid, :rid, :price, 'pending') RETURNING id, purchased_at;
WITH changed AS (UPDATE users SET stars_balance = stars_balance + -:price::integer WHERE telegram_id = :uid AND (NOT true::boolean OR stars_balance + -:price::integer >= 0) RETURNING telegram_id, stars_balance) INSERT INTO stars_ledger (user_id, amount, balance_after, kind, attempt_id, purchase_id, token, granted_by) SELECT telegram_id, -:price::integer, stars_balance, 'purchase'::text, NULL::integer, lastval()::integer, NULL::text, NULL::bigint FROM changed;
COMMIT;
