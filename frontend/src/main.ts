import { mount } from 'svelte';
import './theme.css';
import './buttons.css';
import './controls.css';
import App from './App.svelte';

export default mount(App, { target: document.getElementById('app')! });
