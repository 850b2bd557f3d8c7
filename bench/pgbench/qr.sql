-- POST /api/qr/validate (reward token of 1 star): the grant and the scan
-- record, each its own statement on the pool. (The two Redis commands of
-- the route are not part of this ceiling.)
\set uid random(:uid_min, :uid_max)
\set n random(1, 1000000000)
UPDATE users SET stars_balance = stars_balance + 1 WHERE telegram_id = :uid;
INSERT INTO qr_scans (user_id, type, value, source) VALUES (:uid, 'reward', 'm' || lpad(:n::text, 31, '0'), 'in_app') RETURNING id, scanned_at;
