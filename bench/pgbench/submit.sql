-- POST /api/quizzes/:id/submit: quiz and questions, the repeat check, then
-- one transaction with the per-(user, quiz) lock, the check again, the
-- attempt and the balance with its ledger row (the attempt's id as the
-- server has it from the insert: here lastval()).
\set uid random(:uid_min, :uid_max)
\set lk :uid * 1000 + :qid
SELECT id, title, description, image_url, reward_stars, has_timer, timer_per_question, can_repeat, repeat_cooldown_hours, is_active, created_by, created_at FROM quizzes WHERE id = :qid;
SELECT id, quiz_id, text, type, options, order_index FROM questions WHERE quiz_id = :qid ORDER BY order_index ASC;
SELECT id, user_id, quiz_id, score, stars_earned, completed_at FROM quiz_attempts WHERE user_id = :uid AND quiz_id = :qid ORDER BY completed_at DESC LIMIT 1;
BEGIN;
SELECT pg_advisory_xact_lock(:lk::bigint);
SELECT id, user_id, quiz_id, score, stars_earned, completed_at FROM quiz_attempts WHERE user_id = :uid AND quiz_id = :qid ORDER BY completed_at DESC LIMIT 1;
INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, answers) VALUES (:uid, :qid, :score, :stars, :answers) RETURNING id, completed_at;
WITH changed AS (UPDATE users SET stars_balance = stars_balance + :stars::integer WHERE telegram_id = :uid AND (NOT false::boolean OR stars_balance + :stars::integer >= 0) RETURNING telegram_id, stars_balance) INSERT INTO stars_ledger (user_id, amount, balance_after, kind, attempt_id, purchase_id, token, granted_by) SELECT telegram_id, :stars::integer, stars_balance, 'quiz_reward'::text, lastval()::integer, NULL::integer, NULL::text, NULL::bigint FROM changed;
COMMIT;
