import { describe, expect, it } from 'vitest';

import { PASSWORD_LENGTH_MESSAGE, formatBytes, formatClock, friendlyError, initials, isPasswordLengthValid } from './format';
import { compareVersions } from '../workers/versions';

describe('friendlyError', () => {
  it.each([
    [new Error('Invalid login credentials'), 'El correo o la contraseña no coinciden. Si todavía no creaste tu cuenta, pulsa “Solicitar acceso”.'],
    [{ message: 'Database error saving new user' }, 'No se pudo crear la solicitud. Inténtalo nuevamente.'],
    [{ message: 'User already registered' }, 'Ese correo ya tiene una cuenta. Vuelve e inicia sesión o usa “Olvidé mi contraseña”.'],
    [{ message: 'Password should be at least 8 characters.' }, PASSWORD_LENGTH_MESSAGE],
    [{ message: 'Password is too long' }, PASSWORD_LENGTH_MESSAGE],
    [{ code: 'weak_password', message: 'weak_password' }, PASSWORD_LENGTH_MESSAGE],
    // Other errors that name the password keep their own text.
    [{ message: 'New password should be different from the old password.' }, 'New password should be different from the old password.'],
    [new Error('Password reset link expired'), 'Password reset link expired'],
    [{ details: 'only details here' }, 'only details here'],
    [{ message: null, error_description: 'description wins' }, 'description wins'],
    [{ message: '   ' }, 'No se pudo completar la operación. Inténtalo nuevamente.'],
    [42, 'No se pudo completar la operación. Inténtalo nuevamente.'],
    [null, 'No se pudo completar la operación. Inténtalo nuevamente.'],
    ['  texto tal cual ', '  texto tal cual '],
  ])('%j', (error, expected) => {
    expect(friendlyError(error)).toBe(expected);
  });
});

describe('passwords', () => {
  it('accepts 8 to 72 characters, long ones included', () => {
    expect(isPasswordLengthValid('1234567')).toBe(false);
    expect(isPasswordLengthValid('12345678')).toBe(true);
    expect(isPasswordLengthValid('a long pass phrase of many words')).toBe(true);
    expect(isPasswordLengthValid('x'.repeat(72))).toBe(true);
    expect(isPasswordLengthValid('x'.repeat(73))).toBe(false);
  });
});

describe('formatting', () => {
  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [500, '500 B'],
    [2 * 1024 ** 4, '2048.0 GB'],
    [Number.NaN, '—'],
  ])('formatBytes(%s)', (value, text) => expect(formatBytes(value)).toBe(text));

  it.each([
    [3600, '60:00'],
    [3725.4, '62:05'],
    [-1, '00:00'],
    [Number.POSITIVE_INFINITY, '00:00'],
  ])('formatClock(%s)', (value, text) => expect(formatClock(value)).toBe(text));

  it.each([
    ['dj  sol  luna', 'DS'],
    ['', 'D'],
    [null, 'D'],
    ['mambo', 'M'],
  ])('initials(%j)', (name, text) => expect(initials(name)).toBe(text));
});

describe('compareVersions', () => {
  it.each([
    ['0.2.10', '0.2.9', 1],
    ['1.10', '1.9', 1],
    ['1.0', '1', 0],
    ['2.0.0-beta', '2.0.0', 0],
    ['0.2.33', '0.2.33', 0],
    ['0.2.32', '0.2.33', -1],
  ])('%s vs %s', (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign));
});
