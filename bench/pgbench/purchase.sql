-- POST /api/rewards/:id/purchase (unlimited stock): reward and buyer, then
-- one transaction with the purchase row and the guarded charge.
\set uid random(:uid_min, :uid_max)
SELECT id, title, description, image_url, price_stars, delivery_type, instructions, stock, is_active, created_at, created_by FROM rewards WHERE id = :rid;
SELECT telegram_id, username, first_name, last_name, stars_balance, created_at FROM users WHERE telegram_id = :uid;
BEGIN;
INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES (:uid, :rid, :price, 'pending') RETURNING id, purchased_at;
UPDATE users SET stars_balance = stars_balance - :price WHERE telegram_id = :uid AND stars_balance >= :price;
COMMIT;
