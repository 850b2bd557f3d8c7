// What staff type into the quiz and reward forms, checked before anything is
// sent: a value the game cannot use is refused in the form with the reason
// (errors), a value that is allowed but unusual is pointed out (warnings).
// The server stores what it is sent; these checks are the console's.

// A field's whole number, null when it is empty, NaN when it is not one.
function whole(value) {
  const text = String(value ?? '').trim();
  if (text === '') return null;
  return /^[+-]?\d+$/.test(text) ? Number(text) : NaN;
}

function checker() {
  const errors = {};
  const warnings = {};
  return {
    errors, warnings,
    number(name, value, { min, minText, zeroWarning, required }) {
      const n = whole(value);
      if (n === null) {
        if (required) errors[name] = 'Enter a whole number.';
      } else if (Number.isNaN(n)) errors[name] = 'Enter a whole number.';
      else if (n < min) errors[name] = minText;
      else if (n === 0 && zeroWarning) warnings[name] = zeroWarning;
    },
  };
}

export function quizChecks(f) {
  const c = checker();
  if (!f.title.trim()) c.errors.title = 'A quiz needs a title.';
  c.number('reward_stars', f.reward_stars, {
    required: true, min: 0, minText: 'The reward cannot be negative.',
    zeroWarning: 'A reward of 0: players earn no stars for this quiz.',
  });
  if (f.has_timer)
    c.number('timer_per_question', f.timer_per_question, {
      min: 0, minText: 'The time limit cannot be negative.',
      zeroWarning: 'A time limit of 0: the players\' app shows no timer.',
    });
  if (f.can_repeat)
    c.number('repeat_cooldown_hours', f.repeat_cooldown_hours, { min: 0, minText: 'The cooldown cannot be negative.' });
  return c;
}

export function rewardChecks(f) {
  const c = checker();
  if (!f.title.trim()) c.errors.title = 'A reward needs a title.';
  c.number('price_stars', f.price_stars, { required: true, min: 1, minText: 'The price must be at least 1 star.' });
  if (!f.unlimited) c.number('stock', f.stock, stockRule);
  return c;
}

// Stock: -1 is unlimited; anything below is refused, 0 is sold out.
export const stockRule = {
  required: true, min: -1, minText: 'The stock cannot be below −1 (−1 is unlimited).',
  zeroWarning: 'A stock of 0: the reward shows as sold out and cannot be bought.',
};

export function stockCheck(value) {
  const c = checker();
  c.number('stock', value, { ...stockRule, required: false });
  return c;
}

// The form's state of its checks: problems are shown for the fields touched
// so far, and for all of them once sending was tried.
export function shownProblems(checks, touched, tried) {
  const show = (name) => tried || touched.has(name);
  const problems = {};
  for (const [name, text] of Object.entries(checks.warnings)) if (show(name)) problems[name] = { kind: 'warn', text };
  for (const [name, text] of Object.entries(checks.errors)) if (show(name)) problems[name] = { kind: 'error', text };
  return problems;
}
