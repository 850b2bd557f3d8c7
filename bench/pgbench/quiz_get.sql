-- GET /api/quizzes/:id: the quiz, then its questions (two statements on the pool).
SELECT id, title, description, image_url, reward_stars, has_timer, timer_per_question, can_repeat, repeat_cooldown_hours, is_active, created_by, created_at FROM quizzes WHERE id = :qid;
SELECT id, quiz_id, text, type, options, order_index FROM questions WHERE quiz_id = :qid ORDER BY order_index ASC;
