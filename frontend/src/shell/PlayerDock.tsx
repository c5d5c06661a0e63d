import { useEffect, useRef, useState } from 'react';

import { formatClock } from '../core/format';
import type { Track } from '../core/types';
import { convertFileSrc } from '../native/bridge';

export interface PlaybackSelection {
  track: Track;
  path: string;
  playbackId: number;
}

export function PlayerDock({ selection, message }: { selection: PlaybackSelection | null; message: string }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [volume, setVolume] = useState(0.8);
  const [error, setError] = useState('');

  useEffect(() => {
    const element = audio.current;
    if (!element) return;
    element.pause();
    element.removeAttribute('src');
    element.load();
    setError('');
    setPosition(0);
    setDuration(0);
    if (!selection) {
      setPlaying(false);
      return;
    }
    element.src = convertFileSrc(selection.path);
    element.load();
    element.play().then(
      () => setPlaying(true),
      () => {
        setPlaying(false);
        setError('No se pudo abrir este formato de audio.');
      },
    );
  }, [selection?.playbackId]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (audio.current) audio.current.volume = volume;
  }, [volume]);

  const toggle = () => {
    const element = audio.current;
    if (!selection || !element) return;
    if (playing) {
      element.pause();
      setPlaying(false);
    } else {
      element.play().then(
        () => setPlaying(true),
        () => setError('No se pudo reproducir el archivo.'),
      );
    }
  };

  const track = selection?.track;
  const line = [message, error, track?.artist ?? '', track?.genre ?? '', 'Pulsa ▶ para reproducir una canción'].find(
    (text) => text && text !== '',
  );
  return (
    <footer className="player-dock">
      <audio
        ref={audio}
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
        onEnded={() => setPlaying(false)}
        onError={() => {
          if (!audio.current?.getAttribute('src')) return;
          setPlaying(false);
          setError('Archivo no disponible en la carpeta mapeada.');
        }}
      />
      <div className="dock-cover">{selection && !playing ? '▶' : '♫'}</div>
      <div className="dock-title">
        <small>REPRODUCTOR P2P REAL</small>
        <strong>{track?.title || track?.file_name || 'Ninguna canción seleccionada'}</strong>
        <p>{line}</p>
      </div>
      <input
        type="range"
        aria-label="Posición"
        min={0}
        max={Number.isFinite(duration) ? duration : 0}
        step={0.1}
        value={position}
        disabled={!selection}
        onChange={(e) => {
          const value = Number(e.target.value);
          if (audio.current) audio.current.currentTime = value;
          setPosition(value);
        }}
      />
      <div className="dock-buttons">
        <button type="button" disabled aria-label="Anterior">
          ◀
        </button>
        <button type="button" className="dock-play" disabled={!selection} onClick={toggle} aria-label="Reproducir">
          {playing ? 'Ⅱ' : '▶'}
        </button>
        <button type="button" disabled aria-label="Siguiente">
          ▶
        </button>
      </div>
      <span className="dock-time">
        {formatClock(position)} / {formatClock(duration)}
      </span>
      <label className="dock-volume">
        ◖{' '}
        <input
          type="range"
          aria-label="Volumen"
          min={0}
          max={1}
          step={0.05}
          value={volume}
          onChange={(e) => setVolume(Number(e.target.value))}
        />
      </label>
    </footer>
  );
}
